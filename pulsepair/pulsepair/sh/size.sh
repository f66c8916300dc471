# After the assignments of folder and file: the file's size in bytes, 0
# when there is none yet; status 4 when the folder cannot be entered.
cd -- "$folder" 2>/dev/null || exit 4
[ -e "$file" ] || { echo 0; exit 0; }
exec wc -c <"$file"
