// The handle of a redirect listener on the C face, made by RedirectListener_start and by the
// desktop host's start-up.
#pragma once

#include <memory>

#include "capi/handles.h"
#include "tarlo/desktop/redirect_channel.h"

struct TarloRedirectListenerObject {
    static constexpr auto kTag = tarlo::capi::HandleTag::redirectListener;
    tarlo::capi::HandleTag tag = kTag;
    std::unique_ptr<tarlo::desktop::RedirectListener> listener;
};
