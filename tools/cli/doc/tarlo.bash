# bash completion for tarlo, the tarlo library's command-line program.

_tarlo() {
    local cur prev words cword
    _init_completion || return

    local commands="demo emulator jwt login sign resume open-url register-scheme unregister-scheme whoami logout"
    local wallet="--base-url --client-id --bundle-id --timeout --cacert --proxy
        --timeout-per-request --debug --no-open --help"
    local control="--port --base-url --cacert --help"

    # The command path: the words before the cursor that are not options.
    local path="" word
    for word in "${words[@]:1:cword-1}"; do
        case "$word" in
            -*) ;;
            *) case "$path $word" in
                   " demo" | " emulator" | " jwt" | " login" | " sign" | " resume" | " open-url" | \
                   " register-scheme" | " unregister-scheme" | " whoami" | " logout" | \
                   " emulator decide" | " emulator requests")
                       path="$path $word" ;;
               esac ;;
        esac
    done

    case "$prev" in
        --cert | --key-file | --cacert)
            _filedir
            return ;;
        --key)
            [[ $path == " emulator" ]] && _filedir
            return ;;
        --auto)
            COMPREPLY=($(compgen -W "approve reject cancel pending none" -- "$cur"))
            return ;;
        --base-url | --client-id | --bundle-id | --timeout | --timeout-per-request | --proxy | \
            --port | --query | --address | --auth | --transaction | --message | --memo | \
            --wallet-delay-ms | --history)
            return ;;
    esac

    local options
    case "$path" in
        "") options="--help --version"
            [[ $cur != -* ]] && options="$commands" ;;
        " demo") options="--reject --cancel --leave-pending --debug --wallet-delay-ms --help" ;;
        " emulator") options="--port --https --cert --key --auto --history --help"
            [[ $cur != -* ]] && options="decide requests" ;;
        " emulator decide")
            options="$control"
            [[ $cur != -* ]] && options="last approve reject cancel pending none" ;;
        " emulator requests") options="$control" ;;
        " jwt") options="--address --auth --transaction --message --memo --key --key-file --help" ;;
        " login") options="$wallet --json --no-journal --show-token --remember --remember=file" ;;
        " resume") options="$wallet --json --show-token --remember --remember=file" ;;
        " whoami") options="--client-id --bundle-id --remember --remember=file --json --help" ;;
        " logout") options="--client-id --bundle-id --remember --remember=file --help" ;;
        " sign") options="--query --json --no-journal $wallet" ;;
        " open-url") options="--bundle-id --help" ;;
        " register-scheme") options="--client-id --bundle-id --check --help" ;;
        " unregister-scheme") options="--client-id --bundle-id --help" ;;
    esac
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
} &&
    complete -F _tarlo tarlo
