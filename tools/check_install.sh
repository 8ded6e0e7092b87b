#!/usr/bin/env bash
# check_install.sh BUILD: installs BUILD as a package would (prefix /usr)
# into a scratch DESTDIR and runs the installed programs from there: the
# command line converts a small image, and the desktop program, started in
# German under a virtual X server, must find its catalog in the installed
# locale folder. Then CPack builds the .deb and lintian checks it; an error
# from lintian fails the check, its warnings are shown.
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
out=$(lintian --fail-on error "$deb" 2>&1) || status=$?
grep -v 'running with root privileges' <<< "$out" || true
[ "$status" -eq 0 ] || { echo "check_install: lintian reports errors"; exit 1; }
echo "check_install: lintian reports no errors"
