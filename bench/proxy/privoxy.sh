# Sourced by the proxy benchmarks (not run alone): Privoxy with its default
# actions and filters, its config and logs in a folder of the benchmark's.
#   start_privoxy DIR PORT
# writes DIR/config listening on 127.0.0.1:PORT and starts Privoxy in the
# background, setting privoxy_pid; returns 1 (privoxy_pid empty) when
# Privoxy is not installed.
privoxy=$(command -v privoxy || echo /usr/sbin/privoxy)
start_privoxy() {
  privoxy_pid=""
  [ -x "$privoxy" ] || return 1
  mkdir -p "$1"
  cat >"$1/config" <<CONF
confdir /etc/privoxy
logdir $1
actionsfile match-all.action
actionsfile default.action
actionsfile user.action
filterfile default.filter
filterfile user.filter
listen-address 127.0.0.1:$2
toggle 1
enable-remote-toggle 0
enable-edit-actions 0
buffer-limit 4096
keep-alive-timeout 5
CONF
  "$privoxy" --no-daemon "$1/config" >/dev/null 2>&1 &
  privoxy_pid=$!
}
