/*
 * Registers the jwt subcommand with CLI11 and, after parsing, turns what was given into JwtOptions
 * for runJwt. The constructor binds every option to a field of this object, so the object must
 * outlive parsing. The four item options each collect all their occurrences into a vector of their
 * own, and itemOptions_ maps each option back to its item name. run() then rebuilds the
 * command-line order of the items by walking CLI11's parse order, which is what lets a memo belong
 * to the item just before it.
 */
#include "jwt_subcommand.h"

namespace tarlo::cli {

namespace {

constexpr const char* kJwtFooter =
    "Items, in order (at least one): --auth TEXT, --transaction TEXT,\n"
    "--message TYPE:VALUE:NAME[,TYPE:VALUE:NAME...] (one structured-message item with those\n"
    "fields), each optionally followed by --memo TEXT:THEME, which belongs to the item just "
    "before\n"
    "it. A backslash takes the next character literally (\\: \\, \\\\); otherwise a memo's theme\n"
    "follows its last \":\", a field's type ends at its first \":\" and its name follows its "
    "last.\n\n"
    "The key comes from --key, --key-file (one trailing newline is dropped) or the environment\n"
    "variable TARLO_JWT_KEY. A key given with --key is visible to other users of this machine\n"
    "(process list): prefer --key-file or TARLO_JWT_KEY. An empty key is refused, and so is\n"
    "text that is not valid UTF-8.\n\n"
    "Prints the token alone on the first line, then \"header: \" and \"payload: \" with the "
    "decoded\n"
    "JSON. Exit codes: 0 success, 2 bad usage.";

}  // namespace

JwtSubcommand::JwtSubcommand(CLI::App& app) {
    command_ = app.add_subcommand(
        "jwt", "Make the sign form of an address and items, and its JWT, offline");
    keyValue_ = command_->add_option(
        "--key", key_,
        "Signing key (visible to other users in the process list: prefer --key-file)");
    keyPath_ = command_->add_option("--key-file", keyFile_, "File holding the signing key");
    // Giving both --key and --key-file makes CLI11 refuse the command line, so at most one of the
    // two key sources reaches run().
    keyValue_->excludes(keyPath_);
    command_->add_option("--address", options_.address, "The address the items belong to")
        ->required();
    // expected(1) with take_all keeps one value per occurrence and keeps every occurrence, so
    // run() can pair each parse-order entry of an option with a value of its own.
    itemOptions_ = {
        {command_->add_option("--auth", auths_, "TEXT: an authentication item")
             ->expected(1)
             ->allow_extra_args(false)
             ->take_all(),
         "auth"},
        {command_->add_option("--transaction", transactions_, "TEXT: a transaction item")
             ->expected(1)
             ->allow_extra_args(false)
             ->take_all(),
         "transaction"},
        {command_
             ->add_option("--message", messages_,
                          "TYPE:VALUE:NAME[,...]: a structured-message item")
             ->expected(1)
             ->allow_extra_args(false)
             ->take_all(),
         "message"},
        {command_->add_option("--memo", memos_, "TEXT:THEME: the memo of the item just before")
             ->expected(1)
             ->allow_extra_args(false)
             ->take_all(),
         "memo"},
    };
    command_->footer(kJwtFooter);
}

int JwtSubcommand::run() {
    // The key counts as given when --key appeared, even with an empty value, so options_.key
    // becomes an empty string rather than staying without a value, and keyFile is then not set.
    if (!key_.empty() || keyValue_->count() > 0) {
        options_.key = key_;
    } else if (keyPath_->count() > 0) {
        options_.keyFile = keyFile_;
    }
    std::map<const CLI::Option*, std::size_t> taken;
    // parse_order lists an option once per occurrence, and taken counts how many of that option's
    // results are used so far. For example, --auth A --memo M --auth B gives the items auth A,
    // memo M and auth B, in that order.
    for (const CLI::Option* option : command_->parse_order()) {
        auto item = itemOptions_.find(option);
        if (item != itemOptions_.end()) {
            options_.items.emplace_back(item->second, option->results().at(taken[option]++));
        }
    }
    return runJwt(options_);
}

}  // namespace tarlo::cli
