# After the assignments of folder, file and offset: the file from byte
# `offset` (counted from 0) on, on standard output; status 3 when there is no
# such file, 4 when its folder cannot be entered.
cd -- "$folder" 2>/dev/null || exit 4
[ -f "$file" ] || exit 3
exec tail -c +"$((offset + 1))" -- "$file"
