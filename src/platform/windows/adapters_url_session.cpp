// The transport's factory on Windows (the other adapters' factories are in adapters.cpp).
#include "platform/adapters.h"
#include "platform/windows/winhttp_url_session.h"

namespace tarlo::platform::adapters {

std::shared_ptr<URLSession> makeURLSession(const URLSessionConfiguration& configuration) {
    return std::make_shared<WinHTTPURLSession>(configuration);
}

}  // namespace tarlo::platform::adapters
