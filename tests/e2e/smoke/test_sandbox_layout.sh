# The sandbox resolves the fixed paths into the stand-in installation.
[ -x /opt/kelp/varo/script/standin ] || fail "no stand-in scripts"
[ "$(ls /proc | grep -c '^[0-9]')" -lt 20 ] || fail "pid namespace shows host processes"
ip -o link | grep -q 'lo.*UP' || fail "loopback down"
/opt/kelp/varo/script/S99UPDATE start
grep -q "S99UPDATE	start" /opt/kelp/varo/log/standin.record || fail "no record"
echo ok
