# Sourced by scripts/test and scripts/run-session: a gnome-keyring daemon of
# their own (secrets only) on the current session bus, unlocked, and stopped
# when they end.

# start_keyring PASSWORD LOG: starts the daemon unlocked with PASSWORD (handed
# over on its standard input, never on a command line or in a log) and waits
# until it answers on the bus with a default collection. Sets keyring_pid.
# The daemon keeps its keyrings under $XDG_DATA_HOME/keyrings and its control
# socket under $XDG_RUNTIME_DIR, as its caller's environment says.
start_keyring() {
  local password=$1 log=$2
  # A session of its own: a Ctrl-C meant for the program does not end it first.
  setsid env -u GNOME_KEYRING_CONTROL -u SSH_AUTH_SOCK \
    gnome-keyring-daemon --foreground --unlock --components=secrets \
    < <(printf '%s' "$password") >"$log" 2>&1 &
  keyring_pid=$!
  # Ready once the daemon owns its name (asking before that would activate a
  # second one) and its login keyring is the default collection.
  local _
  for _ in $(seq 400); do
    if ! kill -0 "$keyring_pid" 2>/dev/null; then
      echo "gnome-keyring-daemon exited:" >&2
      cat "$log" >&2
      return 1
    fi
    if keyring_bus_call --dest=org.freedesktop.DBus /org/freedesktop/DBus \
         org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets | grep -q 'boolean true' &&
       keyring_bus_call --dest=org.freedesktop.secrets /org/freedesktop/secrets \
         org.freedesktop.Secret.Service.ReadAlias string:default | grep -q '/collection/'; then
      return 0
    fi
    sleep 0.05
  done
  echo "gnome-keyring-daemon did not start" >&2
  return 1
}

stop_keyring() {
  if [[ -n "${keyring_pid:-}" ]]; then
    kill "$keyring_pid" 2>/dev/null || true
    wait "$keyring_pid" 2>/dev/null || true
  fi
}

# True when something already owns the Secret Service name on the session bus.
secret_service_running() {
  keyring_bus_call --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets | grep -q 'boolean true'
}

keyring_bus_call() {
  dbus-send --session --print-reply "$@" 2>/dev/null
}
