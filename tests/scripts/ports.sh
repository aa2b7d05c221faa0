# A TCP port of 127.0.0.1, for the script tests (sourced).
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# A port no one listens on, below the kernel's ephemeral range, where
# outgoing connections of other tests cannot take it between this probe and
# the program's bind. Fails when 200 tries found none.
free_port() {
  local p
  for _ in $(seq 1 200); do
    p=$((20000 + RANDOM % 12000))
    listening "$p" || { echo "$p"; return 0; }
  done
  return 1
}
