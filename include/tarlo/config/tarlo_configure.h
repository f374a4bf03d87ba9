// The host application's configuration records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tarlo {

/// WeChat settings; stored and handed back, not used by the library.
struct TarloWechatConfigure {
    /// Settings of the WeChat client id.
    explicit TarloWechatConfigure(std::string wechatClientId)
        : wechatClientId(std::move(wechatClientId)) {}
    /// The WeChat client id.
    std::string wechatClientId;
};

/// The library's configuration: client id and REST base address. A plain value; nothing is
/// validated (empty texts are accepted).
struct TarloConfigure {
    /// A configuration of the given parts, as they are.
    TarloConfigure(std::string clientId, std::int64_t serverVersion, std::string baseURL,
                   std::optional<TarloWechatConfigure> wechatConfigure)
        : clientId(std::move(clientId)),
          serverVersion(serverVersion),
          baseURL(std::move(baseURL)),
          wechatConfigure(std::move(wechatConfigure)) {}

    /// Client id issued to the host application by the wallet service.
    std::string clientId;
    /// REST API version; stored and handed back, not used by the library.
    std::int64_t serverVersion;
    /// REST base address (scheme, host and port); each endpoint's path replaces its path.
    std::string baseURL;
    /// WeChat settings; stored and handed back, not used by the library.
    std::optional<TarloWechatConfigure> wechatConfigure;
};

}  // namespace tarlo
