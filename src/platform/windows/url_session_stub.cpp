// A stand-in for the transport's factory until the WinHTTP session takes its place.
#include "platform/adapters.h"

namespace tarlo::platform::adapters {

std::shared_ptr<URLSession> makeURLSession(const URLSessionConfiguration&) {
    return nullptr;
}

}  // namespace tarlo::platform::adapters
