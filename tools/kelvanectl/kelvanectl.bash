# bash completion for kelvanectl and kelvanectl-host: subcommands, their
# options, modes, and the caches of the channel (from `kelvanectl ls`).
_kelvanectl()
{
	local cur prev words cword
	_init_completion 2>/dev/null || {
		cur=${COMP_WORDS[COMP_CWORD]}
		prev=${COMP_WORDS[COMP_CWORD - 1]}
		words=("${COMP_WORDS[@]}")
		cword=$COMP_CWORD
	}
	local commands="ls create write read chunk watch wait record replay notify dump serve help"
	local common="--device --channel --help --version"
	local cmd="" i
	for ((i = 1; i < cword; i++)); do
		case ${words[i]} in
		--device | --channel | --mode | --at | --before | --after | --hex | --text | --timeout | -n | --count | --name | \
		--format | --until | -o | --output | --rate | --listen) ((i++)) ;;
		-*) ;;
		*) cmd=${words[i]}; break ;;
		esac
	done
	case $prev in
	--mode) COMPREPLY=($(compgen -W "oldest latest next closest" -- "$cur")); return ;;
	--device) COMPREPLY=($(compgen -W "$(ls /dev/kelvane[0-9]* 2>/dev/null)" -- "$cur")); return ;;
	--channel | --at | --before | --after | --hex | --text | --timeout | -n | --count | --format | --until | --rate) return ;;
	--listen) COMPREPLY=($(compgen -W "127.0.0.1:8765 0.0.0.0:8765 [::1]:8765" -- "$cur")); return ;;
	-o | --output) COMPREPLY=($(compgen -f -- "$cur")); return ;;
	esac
	local opts=""
	case $cmd in
	"") COMPREPLY=($(compgen -W "$commands $common" -- "$cur")); return ;;
	help) COMPREPLY=($(compgen -W "$commands" -- "$cur")); return ;;
	ls) opts="--json" ;;
	create) opts="--wait-subscriber --timeout" ;;
	write) opts="--hex --text --at --name" ;;
	read) opts="--mode --at --raw --json --csv --format --age --name" ;;
	chunk) opts="--mode --at --before --after --raw --json --csv --format --age --name" ;;
	watch) opts="--create -n --count --timeout --new --json --csv --format --age --stats" ;;
	wait) opts="--until --timeout" ;;
	record) opts="-o --output --create -n --count --timeout --new --format --stats" ;;
	replay) opts="--rate --as-fast-as-possible" ;;
	notify) opts="--name" ;;
	serve) opts="--listen --format" ;;
	esac
	if [[ $cur == -* ]]; then
		COMPREPLY=($(compgen -W "$opts $common" -- "$cur"))
	elif [[ $cmd == replay ]]; then
		COMPREPLY=($(compgen -f -- "$cur"))
	elif [[ $cmd != ls && $cmd != dump && $cmd != create ]]; then
		local caches
		caches=$("${words[0]}" ls 2>/dev/null | awk 'NR > 1 { print $2 }')
		COMPREPLY=($(compgen -W "$caches" -- "$cur"))
	fi
}
complete -F _kelvanectl kelvanectl kelvanectl-host
