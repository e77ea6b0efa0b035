#!/usr/bin/env bash
# guide_recipes.sh BUILD-DIR SOURCE-DIR WORK-DIR
# The user's guide as a user follows it: every shell block of docs/guide.md runs as it stands,
# in order, in one shell, in a folder of its own, against a fresh install of the build (the
# guide's /opt/qorn stands for that install); a "# -> TEXT" comment is checked against what its
# line printed. The C block compiles and links, the CMake lines are the example's, and the JSON
# shown as a file is that installed file.
set -euo pipefail
build=$1 src=$2 work=$3
guide=$src/docs/guide.md
rm -rf "$work"
mkdir -p "$work/user" "$work/home"
prefix=$work/prefix
ln -s "$build" "$work/user/build"
unset LD_LIBRARY_PATH PKG_CONFIG_PATH QORN_TOOLKIT QORN_DEVICE_DIR QORN_CORVEX_ADDRESS ProgramData
for v in $(env | sed -n 's/^\(QORN_COM[0-9]*\(_LINES\)\?\)=.*/\1/p'); do unset "$v"; done
export HOME=$work/home QORN_TRACEWIN=$work/tracewin QORN_PROMPT=ok

script=$work/recipes.sh
{
  echo 'trap '\''kill $(jobs -p) 2>/dev/null || true'\'' EXIT'
  echo '__expect() {'
  echo '  local out; out=$(eval "$1" 2>&1) || true'
  echo '  printf "%s\n" "$out"'
  echo '  grep -Fq -- "$2" <<<"$out" || { echo "GUIDE: \"$1\" printed \"$out\", not \"$2\""; exit 1; }'
  echo '}'
} >"$script"
fence="" marker="" blocks=0 n=0
c_file=$work/snippet.c json=""
while IFS= read -r line || [ -n "$line" ]; do
  n=$((n + 1))
  if [ -z "$fence" ]; then
    case $line in
      '<!-- guide-test: '*' -->') marker=${line#<!-- guide-test: }; marker=${marker% -->} ;;
      '```'?*)
        fence=${line#\`\`\`}; blocks=$((blocks + 1)); json=""
        if [ "$fence" = c ]; then printf '#include <qorn/qorn.h>\n#include <stddef.h>\nint main(void) {\n' >"$c_file"; fi
        if [ "$fence" = sh ] && [ "$marker" != skip ]; then echo "echo '--- guide line $n'" >>"$script"; fi ;;
      *) [ -n "$line" ] && marker="" ;;
    esac
    continue
  fi
  if [ "$line" = '```' ]; then
    case $fence in
      c) printf '  return 0;\n}\n' >>"$c_file"
         # Built where it stands, once the shell blocks before it have installed the headers.
         echo "cc -std=c99 -I$(printf '%q' "$prefix/include") $(printf '%q' "$c_file") -L$(printf '%q' "$prefix/lib/qorn") -l:QORN.so -o $(printf '%q' "$work/snippet") || { echo 'GUIDE: the C block before line $n does not build'; exit 1; }" >>"$script" ;;
      json) file=${marker#the file }
            [ "$file" != "$marker" ] || { echo "GUIDE: the JSON block before line $n names no file"; exit 1; }
            # Compared once the install is there (the first shell block makes it).
            printf '%s' "$json" >"$work/block-$n.json"
            echo "cmp -s $(printf '%q' "$work/block-$n.json") $(printf '%q' "$prefix/$file") || { echo 'GUIDE: the JSON before line $n is not $file'; exit 1; }" >>"$script" ;;
    esac
    fence="" marker=""
    continue
  fi
  case $fence in
    sh)
      [ "$marker" = skip ] && continue
      line=${line//\/opt\/qorn/$prefix}
      if [[ $line == *'# -> '* ]]; then
        printf '__expect %q %q\n' "${line%%# -> *}" "${line#*# -> }" >>"$script"
      else
        printf '%s\n' "$line" >>"$script"
      fi ;;
    c) printf '%s\n' "$line" >>"$c_file" ;;
    cmake) line=${line#"${line%%[![:space:]]*}"}
           [ -z "$line" ] || grep -Fq -- "$line" "$src/examples/CMakeLists.txt" ||
             { echo "GUIDE: '$line' (line $n) is not in examples/CMakeLists.txt"; exit 1; } ;;
    json) json+="$line"$'\n' ;;
  esac
done <"$guide"
[ -z "$fence" ] || { echo "GUIDE: a block is not closed"; exit 1; }
[ "$blocks" -gt 5 ] || { echo "GUIDE: only $blocks blocks found"; exit 1; }

[ -s "$c_file" ] || { echo "GUIDE: no C block"; exit 1; }
cd "$work/user"
bash -euo pipefail "$script"
[ -x "$work/snippet" ] || { echo "GUIDE: the C block was not built"; exit 1; }
echo ok
