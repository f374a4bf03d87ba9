// Includes cpp-httplib with HTTPS support, the way every emulator file uses it. On Windows there
// is no OpenSSL: the emulator serves plain HTTP there.
#pragma once

#if !defined(_WIN32) && !defined(CPPHTTPLIB_OPENSSL_SUPPORT)
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>
