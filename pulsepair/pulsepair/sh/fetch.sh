# After the assignments of folder and file: the record on standard output;
# status 3 when the program left none, 4 when its folder is gone.
cd -- "$folder" 2>/dev/null || exit 4
[ -f "$file" ] || exit 3
exec cat -- "$file"
