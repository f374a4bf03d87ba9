// What an auth manager's core works with, handed to it when it is made: the configuration, the
// host application, the became-active notifications, the main queue, the deadline timer, the
// REST session and the shared manager's token. AuthManager fills it with the process-wide
// instances; a test fills it with its own parts.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "auth/deadline_timer.h"
#include "tarlo/config/tarlo_app.h"
#include "tarlo/platform/application.h"
#include "tarlo/platform/bundle.h"
#include "tarlo/platform/main_queue.h"
#include "tarlo/platform/notification_center.h"
#include "tarlo/platform/url_session.h"
#include "tarlo/records/tarlo_auth_token.h"

namespace tarlo::detail {

/// Schedules and cancels the deadlines of round trips (DeadlineTimer's two calls). `schedule`
/// is called with a lock of the core held: it never runs the action before it returns.
struct DeadlineScheduler {
    std::function<DeadlineTimer::Id(DeadlineTimer::Clock::time_point, DeadlineTimer::Action)>
        schedule;
    std::function<void(DeadlineTimer::Id)> cancel;
};

/// The collaborators of an AuthManagerCore. Every member must be set. The referenced objects
/// outlive the core; the functions may be called from any thread. Parts a host may replace at
/// any time (the main bundle, the application, the session) are read through a function at each
/// use, never kept.
struct AuthCollaborators {
    /// The configuration: client id, the wallet's addresses, the log.
    const TarloApp& app;
    /// The main bundle (its identifier names the redirect URI and the kept login).
    std::function<std::shared_ptr<const platform::Bundle>()> mainBundle;
    /// The application that opens the wallet; called on the main queue only.
    std::function<std::shared_ptr<platform::Application>()> application;
    /// Where the host posts that its application became active.
    platform::NotificationCenter& notifications;
    /// Runs a task later on the host's main thread; the wallet is opened there.
    platform::MainQueue::Executor mainQueue;
    /// The round trips' deadlines.
    DeadlineScheduler deadlines;
    /// The session of the REST calls while the host has set none (AuthManager::setURLSession).
    std::function<std::shared_ptr<platform::URLSession>()> defaultSession;
    /// The token an account request sends: the shared manager's, whichever manager is asked.
    std::function<std::optional<TarloAuthToken>()> accountToken;
};

}  // namespace tarlo::detail
