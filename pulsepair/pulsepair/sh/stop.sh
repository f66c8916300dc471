# After the assignments of pid, folder and signal: ends the program only
# while it still runs in its own folder, so a pid that the system has since
# given to another process is left alone.
if [ "$(readlink "/proc/$pid/cwd" 2>/dev/null)" = "$folder" ]; then
  kill -"$signal" "$pid" 2>/dev/null
fi
exit 0
