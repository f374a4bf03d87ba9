/*
 * Maps a transport error code to a fixed text. Each result is a string literal, so the pointer
 * stays valid for the life of the process and needs no freeing.
 */
#include "platform/transport_error_codes.h"

namespace tarlo::platform::transport_error {

const char* shortText(int code) {
    switch (code) {
        // The cases need not follow the numbering of the constants; each named constant has
        // exactly one case.
        case kUnsupportedProtocol:
            return "Unsupported protocol";
        case kFailedInit:
            return "Failed initialization";
        case kCouldNotResolveProxy:
            return "Couldn't resolve proxy name";
        case kCouldNotResolveHost:
            return "Couldn't resolve host name";
        case kCouldNotConnect:
            return "Couldn't connect to server";
        case kPartialFile:
            return "Transferred a partial file";
        case kOutOfMemory:
            return "Out of memory";
        case kTimedOut:
            return "Timeout was reached";
        case kAbortedByCallback:
            return "Operation was aborted by an application callback";
        case kBadFunctionArgument:
            return "A libcurl function was given a bad argument";
        case kGotNothing:
            return "Server returned nothing (no headers, no data)";
        case kSendError:
            return "Failed sending data to the peer";
        case kReceiveError:
            return "Failure when receiving data from the peer";
        case kPeerFailedVerification:
            return "SSL peer certificate or SSH remote key was not OK";
        case kBadContentEncoding:
            return "Unrecognized or bad HTTP Content or Transfer-Encoding";
        case kFileSizeExceeded:
            return "Maximum file size exceeded";
        case kCACertificateBadFile:
            return "Problem with the SSL CA cert (path? access rights?)";
        // Any code without its own case, such as 0, a negative value or a number with no named
        // constant, gets this generic text rather than null, so callers can always print the
        // result.
        default:
            return "Transport error";
    }
}

}  // namespace tarlo::platform::transport_error
