#!/usr/bin/env bash
# check_install.sh BUILD: installs BUILD as a package would (prefix /usr)
# into a scratch DESTDIR and runs the installed programs from there: the
# command line converts a small image, and the desktop program, started in
# German under a virtual X server, must find its catalog in the installed
# locale folder. The desktop entry and the AppStream metainfo are validated,
# and the desktop entry must claim the type the shared MIME database (with
# the package's own types) gives a file of each format. Then CPack builds
# the .deb, and any tag of lintian's, pedantic and informational ones too,
# fails the check.
set -euo pipefail
build=$(cd "$1" && pwd)
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
usr=$dest/usr

DESTDIR=$dest cmake --install "$build" --prefix /usr > "$dest/install.log"
for file in bin/vellumix share/man/man1/vellumix.1.gz share/bash-completion/completions/vellumix \
  share/zsh/vendor-completions/_vellumix share/doc/vellumix/copyright; do
  [ -f "$usr/$file" ] || { echo "check_install: $file is not installed"; exit 1; }
done

"$usr/bin/vellumix" --version
mkdir "$dest/work"
"$build/bench/mkimage" bin "$dest/work/tiny.bin" 64
"$usr/bin/vellumix" -q "$dest/work/tiny.bin"
[ "$(stat -c %s "$dest/work/tiny.iso")" -eq $((64 * 2048)) ] ||
  { echo "check_install: the installed vellumix wrote no ISO of 64 sectors"; exit 1; }

if [ -x "$usr/bin/vellumix-gui" ]; then
  for file in share/man/man1/vellumix-gui.1.gz share/locale/de/LC_MESSAGES/vellumix.mo \
    share/vellumix/vellumix.png share/applications/vellumix.desktop share/mime/packages/vellumix.xml \
    share/icons/hicolor/64x64/apps/vellumix.png; do
    [ -f "$usr/$file" ] || { echo "check_install: $file is not installed"; exit 1; }
  done
  desktop-file-validate "$usr/share/applications/vellumix.desktop" ||
    { echo "check_install: desktop-file-validate rejects vellumix.desktop"; exit 1; }
  appstreamcli validate --no-net --pedantic "$usr/share/metainfo/org.vellumix.vellumix.metainfo.xml" ||
    { echo "check_install: appstreamcli rejects the metainfo"; exit 1; }

  # The type of a file of each format, as a file manager finds it (by name,
  # or by its bytes where no name matches), is one the desktop entry opens.
  # "bin" and "raw" are left out: the database gives a .bin no type of its
  # own, and a .raw a camera's raw picture, which the entry must not claim.
  XDG_DATA_DIRS=$usr/share update-mime-database "$usr/share/mime"
  mime_types=$(sed -n 's/^MimeType=//p' "$usr/share/applications/vellumix.desktop")
  extensions=$(sed -n '/^_vellumix_extensions=(/,/)/p' "$usr/share/bash-completion/completions/vellumix" |
    tr -d '()' | sed 's/_vellumix_extensions=//')
  [ "$(wc -w <<< "$extensions")" -gt 20 ] || { echo "check_install: no extensions in the completion script"; exit 1; }
  mkdir "$dest/types"
  for ext in $extensions; do
    [ "$ext" = bin ] || [ "$ext" = raw ] && continue
    printf 'not a real image
' > "$dest/types/f.$ext"
    type=$(XDG_DATA_HOME=$dest/none XDG_DATA_DIRS=$usr/share:/usr/share gio info -a standard::content-type \
      "$dest/types/f.$ext" | sed -n 's/^ *standard::content-type: //p')
    case ";$mime_types" in
      *";$type;"*) ;;
      *) echo "check_install: a .$ext file is $type, which vellumix.desktop does not open"; exit 1 ;;
    esac
  done
  echo "check_install: the desktop entry and metainfo validate, and the entry opens every format's type"

  if command -v xvfb-run > /dev/null; then
    # The display test's German case presses "_Los!" with Alt+L: only the
    # German catalog gives the button that key. XDG_DATA_DIRS points nowhere,
    # so no catalog installed on this machine can stand in for it.
    out=$(XDG_DATA_DIRS=$dest/none VELLUMIX_GUI=$usr/bin/vellumix-gui VELLUMIX_BUILD_DIR=$dest \
      xvfb-run -a -s "-screen 0 1024x768x24" "$build/tests/app/gui_display_test" \
      --gtest_filter='ProgramTest.GoWithAnEmptyFieldShowsTheErrorInTheUsersLanguage' 2>&1) ||
      { echo "$out"; echo "check_install: the installed vellumix-gui did not speak German"; exit 1; }
    grep -q '^\[  PASSED  \] 1 test' <<< "$out" ||
      { echo "$out"; echo "check_install: the installed vellumix-gui was not tested"; exit 1; }
    echo "check_install: the installed vellumix-gui found its German catalog"
  else
    echo "check_install: xvfb-run is missing; the installed vellumix-gui was not started"
  fi
fi

rm -f "$build"/vellumix_*.deb
(cd "$build" && cpack -G DEB > "$dest/cpack.log" 2>&1) || { cat "$dest/cpack.log"; exit 1; }
deb=$(ls "$build"/vellumix_*.deb)
dpkg-deb -f "$deb" Depends | grep -q 'libc6' ||
  { echo "check_install: the package has no library dependencies"; exit 1; }
echo "check_install: $(basename "$deb"), Depends: $(dpkg-deb -f "$deb" Depends)"
status=0
out=$(lintian --pedantic -I --fail-on error,warning,info,pedantic "$deb" 2>&1) || status=$?
tags=$(grep -v 'running with root privileges' <<< "$out" || true)
[ -n "$tags" ] && echo "$tags"
[ "$status" -eq 0 ] && [ -z "$tags" ] || { echo "check_install: lintian --pedantic -I reports tags"; exit 1; }
echo "check_install: lintian --pedantic -I reports nothing"
