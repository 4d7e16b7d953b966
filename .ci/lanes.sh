# Sourced by .ci/run: runs independent steps ("lanes") side by side.
#
#   lane NAME [--after LANE[,LANE...]] [--nice] COMMAND [ARGUMENTS...]
#       declares a lane; COMMAND may be a shell function of the caller. With
#       --after it starts only once those lanes have passed (and is not run
#       if one of them failed). With --nice it runs at a lower CPU priority
#       (nice 10), for lanes with time to spare, so that the lanes that set
#       the run's length get the CPUs first.
#   run_lanes
#       starts the lanes in the order declared, at most $KESTRUNE_LANES_AT_ONCE
#       at a time, each in a subshell from the clone's root with its output in
#       $ci_logs/NAME.log; prints a line as each starts and ends, then every
#       lane's log (the failed ones last) and a table of start, time and
#       result. Returns 1 if any lane failed or did not run.

ci_logs=${ci_logs:-$PWD/build/ci-logs}
lane_names=()
declare -A lane_after=() lane_nice=() lane_command=() lane_state=() lane_start=() lane_end=() lane_pid=()

lane() {
    local name=$1 after=""
    shift
    if [ "${1:-}" = --after ]; then
        after=$2
        shift 2
    fi
    lane_nice[$name]=0
    if [ "${1:-}" = --nice ]; then
        lane_nice[$name]=10
        shift
    fi
    case " ${lane_names[*]} " in
        *" $name "*) echo "error: lane $name declared twice" >&2; return 1 ;;
    esac
    lane_names+=("$name")
    lane_after[$name]=$after
    lane_command[$name]=$(printf '%q ' "$@")
    lane_state[$name]=waiting
    local first
    for first in ${after//,/ }; do
        [ -n "${lane_state[$first]:-}" ] || { echo "error: lane $name comes after $first, which is not declared before it" >&2; return 1; }
    done
}

_lane_clock() {
    local s=$(( SECONDS - _lanes_started ))
    printf '%02d:%02d' $((s / 60)) $((s % 60))
}

_lane_start() {
    local name=$1
    lane_state[$name]=running
    lane_start[$name]=$(( SECONDS - _lanes_started ))
    echo "[$(_lane_clock)] start  $name"
    (
        [ "${lane_nice[$name]}" = 0 ] || renice -n "${lane_nice[$name]}" -p "$BASHPID" > /dev/null
        echo "== lane $name: ${lane_command[$name]}"
        echo "== started $(date -u '+%Y-%m-%d %H:%M:%S UTC')"
        eval "${lane_command[$name]}"
    ) > "$ci_logs/$name.log" 2>&1 < /dev/null &
    lane_pid[$!]=$name
}

_lane_ready() {
    local after
    for after in ${lane_after[$1]//,/ }; do
        [ "${lane_state[$after]}" = passed ] || return 1
    done
}

run_lanes() {
    local at_once=${KESTRUNE_LANES_AT_ONCE:-$(( $(nproc) + 1 ))} name running pid status progress
    _lanes_started=$SECONDS
    mkdir -p "$ci_logs"
    echo "== ${#lane_names[@]} lanes, at most $at_once at a time; logs in $ci_logs"
    while :; do
        # Lanes whose first lane failed or did not run do not run either.
        progress=1
        while [ $progress = 1 ]; do
            progress=0
            for name in "${lane_names[@]}"; do
                [ "${lane_state[$name]}" = waiting ] || continue
                local after
                for after in ${lane_after[$name]//,/ }; do
                    case ${lane_state[$after]} in
                        failed | "not run")
                            lane_state[$name]="not run"
                            echo "lane $name not run: lane $after did not pass" > "$ci_logs/$name.log"
                            echo "[$(_lane_clock)] not run $name (lane $after did not pass)"
                            progress=1
                            break ;;
                    esac
                done
            done
        done
        running=0
        for name in "${lane_names[@]}"; do
            [ "${lane_state[$name]}" = running ] && running=$((running + 1))
        done
        for name in "${lane_names[@]}"; do
            [ "$running" -lt "$at_once" ] || break
            if [ "${lane_state[$name]}" = waiting ] && _lane_ready "$name"; then
                _lane_start "$name"
                running=$((running + 1))
            fi
        done
        [ "$running" -gt 0 ] || break
        status=0
        wait -n -p pid || status=$?
        name=${lane_pid[$pid]:-}
        [ -n "$name" ] || continue
        lane_end[$name]=$(( SECONDS - _lanes_started ))
        if [ "$status" -eq 0 ]; then lane_state[$name]=passed; else lane_state[$name]=failed; fi
        echo "[$(_lane_clock)] ${lane_state[$name]} $name ($(( lane_end[$name] - lane_start[$name] )) s)"
    done
    _lanes_report
}

_lanes_report() {
    local name failed=0 when took
    # Every log, the failed lanes' last, so that they end up nearest the table.
    for pass in passed failed; do
        for name in "${lane_names[@]}"; do
            case "$pass:${lane_state[$name]}" in
                passed:passed) ;;
                failed:failed | "failed:not run" | failed:waiting) ;;
                *) continue ;;
            esac
            echo
            echo "=================== lane $name: ${lane_state[$name]} ($ci_logs/$name.log)"
            cat "$ci_logs/$name.log" 2>/dev/null || true
        done
    done
    echo
    echo "== lanes (start and time in seconds from the run's start; logs in $ci_logs)"
    printf '   %-16s %-8s %6s %6s\n' lane result start time
    for name in "${lane_names[@]}"; do
        when=-
        took=-
        if [ -n "${lane_start[$name]:-}" ]; then
            when=${lane_start[$name]}
            [ -n "${lane_end[$name]:-}" ] && took=$(( lane_end[$name] - lane_start[$name] ))
        fi
        printf '   %-16s %-8s %6s %6s\n' "$name" "${lane_state[$name]}" "$when" "$took"
        [ "${lane_state[$name]}" = passed ] || failed=1
    done
    echo "   whole run: $(( SECONDS - _lanes_started )) s on $(nproc) CPUs"
    local passed_count=0
    for name in "${lane_names[@]}"; do
        [ "${lane_state[$name]}" != passed ] || passed_count=$((passed_count + 1))
    done
    echo "lanes: $passed_count passed, $(( ${#lane_names[@]} - passed_count )) failed"
    return $failed
}
