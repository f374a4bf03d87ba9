// The umbrella header of the C++ face: every public type of the library in one include.
//
// It declares nlohmann::json only (json_fwd.hpp), so that including it stays cheap. A source
// file that reads or builds JSON values (a completion's dictionary, a record's dictionary(),
// decodeJSON()) includes "tarlo/core/json_value.h" as well, which brings the complete
// nlohmann::json. The C face is tarlo/tarlo.h; the hooks for tests are in tarlo/testing_hooks.h,
// which is not installed.
#pragma once

#include "tarlo/platform/application.h"
#include "tarlo/platform/bundle.h"
#include "tarlo/platform/data.h"
#include "tarlo/platform/hmac.h"
#include "tarlo/platform/hmac_key_cache.h"
#include "tarlo/platform/main_queue.h"
#include "tarlo/platform/notification_center.h"
#include "tarlo/platform/property_list.h"
#include "tarlo/platform/standard_output.h"
#include "tarlo/platform/system_version.h"
#include "tarlo/platform/url.h"
#include "tarlo/platform/url_session.h"

#include "tarlo/core/api_error.h"
#include "tarlo/core/error.h"
#include "tarlo/core/json.h"
#include "tarlo/core/result.h"
#include "tarlo/core/tarlo_error.h"
#include "tarlo/core/user_message.h"

#include "tarlo/config/auth_platform.h"
#include "tarlo/config/log.h"
#include "tarlo/config/tarlo_app.h"
#include "tarlo/config/tarlo_configure.h"
#include "tarlo/config/version.h"
#include "tarlo/version.h"

#include "tarlo/records/auth_result_reponse.h"
#include "tarlo/records/prepare_reponse.h"
#include "tarlo/records/tarlo_auth_token.h"
#include "tarlo/records/tarlo_user.h"

#include "tarlo/sign/doc_requiring_sign.h"
#include "tarlo/sign/hash_data.h"
#include "tarlo/sign/hash_form_v1.h"
#include "tarlo/sign/hash_type.h"
#include "tarlo/sign/jwt.h"
#include "tarlo/sign/memo.h"
#include "tarlo/sign/message_data.h"

#include "tarlo/store/in_memory_token_store.h"
#include "tarlo/store/stored_session.h"
#include "tarlo/store/token_store.h"
#include "tarlo/store/token_store_error.h"

#include "tarlo/api/app2app_auth_type.h"
#include "tarlo/api/auth_v2.h"
#include "tarlo/api/fingerprint.h"
#include "tarlo/api/http_method.h"
#include "tarlo/api/tarlo_wallet_api_provider.h"

#include "tarlo/auth/auth_manager.h"
#include "tarlo/auth/auth_manager_state.h"
#include "tarlo/auth/completion.h"
#include "tarlo/auth/outcome_message.h"
#include "tarlo/auth/redirect_uri.h"
#include "tarlo/auth/round_trip_outcome.h"

#include "tarlo/desktop/desktop_configuration.h"
#include "tarlo/desktop/desktop_error.h"
#include "tarlo/desktop/desktop_startup.h"
#include "tarlo/desktop/redirect_channel.h"
#include "tarlo/desktop/redirect_scheme.h"
