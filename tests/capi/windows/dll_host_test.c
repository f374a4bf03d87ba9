/* A C host of libtarlo.dll, linked with its import library: the C face's functions and its one
 * variable reach the host through the DLL's exports, and texts cross it in UTF-8. */
#include <stdio.h>
#include <string.h>

#include <tarlo/tarlo.h>
#include <tarlo/version.h>

static int failures = 0;

static void expect_text(const char* what, char* actual, const char* expected) {
    if (actual == NULL || strcmp(actual, expected) != 0) {
        fprintf(stderr, "%s: \"%s\", not \"%s\"\n", what, actual ? actual : "(null)", expected);
        ++failures;
    }
    tarlo_free(actual);
}

int main(void) {
    if (strcmp(TARLO_SDK_VERSION, TARLO_VERSION_STRING) != 0) {
        fprintf(stderr, "TARLO_SDK_VERSION: \"%s\", not \"%s\"\n", TARLO_SDK_VERSION,
                TARLO_VERSION_STRING);
        ++failures;
    }
    expect_text("TarloApp_currentVersion", TarloApp_currentVersion(), TARLO_VERSION_STRING);

    MemoRef memo = Memo_initWithText_theme(
        "\xC3\x9C"
        "berweisung \xE2\x9C\x93",
        "gr\xC3\xBCn");
    HashDataRef item = HashData_initWithAuth_memo("log in", memo);
    if (HashData_type(item) != 1) {
        fprintf(stderr, "HashData_type: %lld, not 1\n", (long long)HashData_type(item));
        ++failures;
    }
    expect_text("HashData_hashData", HashData_hashData(item), "log in");
    MemoRef shared = HashData_memo(item);
    expect_text("Memo_text", Memo_text(shared),
                "\xC3\x9C"
                "berweisung \xE2\x9C\x93");
    expect_text("Memo_theme", Memo_theme(shared), "gr\xC3\xBCn");
    Memo_release(shared);
    HashData_release(item);
    Memo_release(memo);

    if (failures == 0) {
        printf("the C face works through libtarlo.dll\n");
    }
    return failures == 0 ? 0 : 1;
}
