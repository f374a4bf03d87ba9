// The C face of what a host application watches and chooses on a manager: its state and where
// its callbacks run.
#include "capi/handles.h"
#include "tarlo/auth/auth_manager_state.h"

using namespace tarlo::capi;
using tarlo::AuthManagerState;

// Each C constant must equal the enum value it names, because tarlo_auth_manager_state returns the
// enum cast straight to int. A reordered enum or constant stops the build here.
static_assert(static_cast<int>(AuthManagerState::none) == TARLO_AUTH_MANAGER_STATE_NONE);
static_assert(static_cast<int>(AuthManagerState::prepareLogin) ==
              TARLO_AUTH_MANAGER_STATE_PREPARE_LOGIN);
static_assert(static_cast<int>(AuthManagerState::requestLogin) ==
              TARLO_AUTH_MANAGER_STATE_REQUEST_LOGIN);
static_assert(static_cast<int>(AuthManagerState::requestLoginResult) ==
              TARLO_AUTH_MANAGER_STATE_REQUEST_LOGIN_RESULT);
static_assert(static_cast<int>(AuthManagerState::prepareSign) ==
              TARLO_AUTH_MANAGER_STATE_PREPARE_SIGN);
static_assert(static_cast<int>(AuthManagerState::requestSign) ==
              TARLO_AUTH_MANAGER_STATE_REQUEST_SIGN);
static_assert(static_cast<int>(AuthManagerState::requestSignResult) ==
              TARLO_AUTH_MANAGER_STATE_REQUEST_SIGN_RESULT);

int tarlo_auth_manager_state(AuthManagerRef manager) {
    return guarded(static_cast<int>(TARLO_AUTH_MANAGER_STATE_NONE), [&] {
        auto* native = toNative(manager);
        // A NULL or non-manager handle reads as NONE, the same value as an idle manager.
        return native != nullptr ? static_cast<int>(native->state())
                                 : static_cast<int>(TARLO_AUTH_MANAGER_STATE_NONE);
    });
}

bool tarlo_auth_manager_set_completion_executor(AuthManagerRef manager,
                                                TarloMainQueueExecutor executor, void* context) {
    return guarded(false, [&] {
        auto* native = toNative(manager);
        if (native == nullptr) {
            return false;
        }
        // A NULL executor is passed on as nullptr. Otherwise each task the manager posts is
        // wrapped in a new task handle and handed, with its context, to the host's function, which
        // decides where the task runs.
        if (executor == nullptr) {
            native->setCompletionExecutor(nullptr);
            return true;
        }
        native->setCompletionExecutor([executor, context](tarlo::platform::MainQueue::Task task) {
            executor(makeHandle<TarloMainQueueTaskObject>(std::move(task)), context);
        });
        return true;
    });
}
