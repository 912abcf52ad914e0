#!/usr/bin/env bash
# Checks the package that scripts/package.sh built, as an operator would meet it:
# lintian finds no errors; apt accepts it; Depends names exactly the packages of
# the libraries the programs load; and, run from the extracted package, krv
# reports its version and usage, the manual page renders every command of the
# usage text, and bash completes commands through the installed completion.
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
  echo "check-package: $*" >&2
  exit 1
}

shopt -s nullglob
debs=(build/krv_*.deb)
shopt -u nullglob
[ ${#debs[@]} -eq 1 ] || fail "expected one build/krv_*.deb, found ${#debs[@]}; run scripts/package.sh"
deb=${debs[0]}
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

echo "check-package: lintian $deb"
lintian --fail-on error --allow-root "$deb"

echo "check-package: apt resolves the package's dependencies"
apt-get install --simulate -qq "./$deb" >/dev/null

dpkg-deb -x "$deb" "$root"
krv=$root/usr/bin/krv

echo "check-package: Depends against the libraries the programs load"
arch=$(dpkg-deb -f "$deb" Architecture)
declare -A wanted=()
while read -r soname; do
  owner=$(dpkg -S "*/$soname" 2>/dev/null | grep "^[^:,]*:$arch: " | head -n 1 | cut -d: -f1) ||
    true
  [ -n "$owner" ] || fail "no installed package ships $soname"
  wanted[$owner]=1
done < <({
  readelf -d "$root"/usr/bin/* | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'
  grep -v '^#' packaging/runtime-libraries | sed '/^$/d'
} | sort -u)
declare -A named=()
while read -r name; do named[$name]=1; done < <(dpkg-deb -f "$deb" Depends |
  tr ',' '\n' | sed 's/[[:space:]]*(.*//; s/^[[:space:]]*//' | sed '/^$/d')
for package in "${!wanted[@]}"; do [ -n "${named[$package]:-}" ] || fail "Depends lacks $package"; done
for package in "${!named[@]}"; do [ -n "${wanted[$package]:-}" ] || fail "Depends names $package, which no program needs"; done

echo "check-package: krv version and krv --help"
version=$("$krv" version | sed -n '1s/^krv //p')
deb_version=$(dpkg-deb -f "$deb" Version)
[ "${version/-/\~}" = "$deb_version" ] || fail "krv reports \"$version\", the package is \"$deb_version\""
help=$("$krv" --help)
[[ $help == "Usage: krv "* ]] || fail "krv --help does not print the usage text"

echo "check-package: man -l renders every command of the usage text"
page=$root/usr/share/man/man1/krv.1.gz
rendered=$(LC_ALL=C MANWIDTH=250 MAN_KEEP_FORMATTING=0 man -l "$page" 2>"$root/man.err" | col -b) ||
  fail "man -l $page failed: $(cat "$root/man.err")"
[ ! -s "$root/man.err" ] || fail "man -l $page warned: $(cat "$root/man.err")"
collapse() { tr -s '[:space:]' ' '; }
commands=$(sed -n '/^Commands:$/,$p' <<<"$help" | sed 1d | collapse)
[ ${#commands} -gt 100 ] || fail "krv --help lists no commands"
[[ $(collapse <<<"$rendered") == *"$commands"* ]] || fail "the manual page does not show the command list of krv --help"

echo "check-package: every program has a manual page that renders cleanly"
for program in "$root"/usr/bin/*; do
  name=${program##*/}
  page=$root/usr/share/man/man1/$name.1.gz
  [ -f "$page" ] || fail "$name has no manual page"
  LC_ALL=C MANWIDTH=250 man -l "$page" >/dev/null 2>"$root/man.err" || fail "man -l $page failed"
  [ ! -s "$root/man.err" ] || fail "man -l $page warned: $(cat "$root/man.err")"
done

echo "check-package: bash completion offers start for krv st<TAB>"
completion=$root/usr/share/bash-completion/completions/krv
offered=$(bash --norc --noprofile -c 'source "$1" && COMP_WORDS=(krv st) && COMP_CWORD=1 &&
  _krv krv st krv && printf "%s\n" "${COMPREPLY[@]}"' check "$completion")
grep -qx start <<<"$offered" || fail "completion of \"krv st\" offered: $offered"
# The bash-completion loader finds it where it looks for
# /usr/share/bash-completion/completions/krv once installed.
if [ -r /usr/share/bash-completion/bash_completion ]; then
  offered=$(XDG_DATA_DIRS="$root/usr/share" bash --norc --noprofile -c '
    source /usr/share/bash-completion/bash_completion && __load_completion krv &&
    COMP_WORDS=(krv st) && COMP_CWORD=1 && COMP_LINE="krv st" && COMP_POINT=6 &&
    $(complete -p krv | sed "s/.*-F \([^ ]*\) .*/\1/") krv st krv &&
    printf "%s\n" "${COMPREPLY[@]}"')
  grep -qx start <<<"$offered" || fail "loaded completion of \"krv st\" offered: $offered"
fi
zsh_completion=$root/usr/share/zsh/vendor-completions/_krv
[ -f "$zsh_completion" ] || fail "the zsh completion is missing"
if command -v zsh >/dev/null; then zsh -n "$zsh_completion" || fail "the zsh completion does not parse"; fi
echo "check-package: $deb passed"
