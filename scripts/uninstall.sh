#!/bin/sh
# Removes the files CMake's install manifest lists (what the last
# `make install` from this build put in place, under PREFIX), below DESTDIR
# when one is given, then the package's own documentation directories once
# they are empty.
# Usage: uninstall.sh INSTALL_MANIFEST [DESTDIR]
manifest=$1
destdir=${2:-}
if [ ! -r "$manifest" ]; then
  echo "uninstall: no $manifest: nothing was installed from this build" >&2
  exit 1
fi
status=0
while IFS= read -r installed || [ -n "$installed" ]; do
  file=$destdir$installed
  [ -e "$file" ] || [ -L "$file" ] || continue
  echo "-- Removing: $file"
  rm -f "$file" || status=1
done <"$manifest"
# Only the directories that are kestrel's alone; man1 and the like stay.
sed -n 's|^\(.*/doc/kestrel\)/.*|\1|p' "$manifest" | sort -u | while IFS= read -r installed || [ -n "$installed" ]; do
  dir=$destdir$installed
  rmdir "$dir/examples" 2>/dev/null || true
  rmdir "$dir" 2>/dev/null || true
done
exit "$status"
