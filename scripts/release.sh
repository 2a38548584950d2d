#!/usr/bin/env bash
# Builds the release package into dist/:
#   vmr-data-VERSION-windows-x64.zip    vmr-data.exe and README.txt (the player's
#                                       guide, docs/players.md, as plain text by
#                                       scripts/guide_text.py, with CR LF)
#   vmr-data-VERSION-linux-x64.tar.gz   vmr-data-VERSION/ with the Linux program
#                                       (linked statically, glibc and libstdc++
#                                       included) and README.txt (the same guide)
#   SHA256SUMS
# VERSION is the CMake project version. The package is reproducible: the
# programs hold no build path or link time (see CMakeLists.txt), and every
# archive member has the last commit's time, fixed permissions, owner 0 and a
# fixed order, so two builds of one commit are byte-identical wherever they
# run.
#
# scripts/release.sh --check builds the package of the last commit in two
# fresh clones in two different directories, one after the other, and
# compares the two byte by byte (uncommitted changes are not in it). It also
# shows what `file` and `ldd` say of the Linux program, which must be static,
# and checks README.txt (byte order mark, line ends, line widths).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

if [[ "${1:-}" == "--check" ]]; then
  commit=$(git rev-parse HEAD)
  if [[ -n "$(git status --porcelain)" ]]; then
    echo "note: the check builds the last commit $commit; uncommitted changes are not in it"
  fi
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  clones=("$work/first/vmr-data" "$work/second/a longer/path/vmr-data")
  for clone in "${clones[@]}"; do
    git clone -q --no-checkout "$root" "$clone"
    git -C "$clone" checkout -q --detach "$commit"
    echo "== building the package in $clone"
    bash "$clone/scripts/release.sh" >"$clone.log" 2>&1 || { cat "$clone.log"; exit 1; }
  done
  status=0
  for clone in "${clones[@]}"; do
    echo "== $clone/dist/SHA256SUMS"
    cat "$clone/dist/SHA256SUMS"
    # No build path may stand in the programs.
    for program in "$clone/build-release/windows/vmr-data.exe" "$clone/build-release/linux/vmr-data"; do
      if grep -a -q -e "$work" -e "$root" "$program"; then
        echo "FAIL: $program holds a build path"
        status=1
      fi
    done
  done
  # The Linux program needs no library of the system: file calls it
  # statically linked, and ldd finds nothing to load.
  linux_program="${clones[0]}/build-release/linux/vmr-data"
  echo "== file: $(file -b "$linux_program")"
  ldd_answer=$(ldd "$linux_program" 2>&1 || true)
  echo "== ldd: $(echo $ldd_answer)"
  echo "== size: $(stat -c %s "$linux_program") bytes"
  if ! file -b "$linux_program" | grep -q "statically linked"; then
    echo "FAIL: the Linux program is not statically linked"
    status=1
  fi
  if [[ "$(echo $ldd_answer)" != "not a dynamic executable" ]]; then
    echo "FAIL: ldd lists libraries for the Linux program"
    status=1
  fi
  for name in $(cd "${clones[0]}/dist" && ls); do
    if cmp -s "${clones[0]}/dist/$name" "${clones[1]}/dist/$name"; then
      echo "same: $name"
    else
      echo "FAIL: $name differs between the two builds"
      status=1
    fi
  done
  [[ $(ls "${clones[0]}/dist" | wc -l) -eq 3 ]] || { echo "FAIL: dist/ does not hold three files"; status=1; }
  # README.txt as Notepad reads it: UTF-8 with a byte order mark (an editor
  # that does not guess would show Zoë garbled), CR LF in the Windows
  # package, and no line with a blank longer than 79 characters (Notepad
  # without word wrap cuts it off in an 80-column window).
  for readme in "${clones[0]}"/build-release/stage/windows/README.txt "${clones[0]}"/build-release/stage/linux/*/README.txt; do
    if python3 - "$readme" <<'CHECK'
import sys
path = sys.argv[1]
data = open(path, "rb").read()
problems = []
if not data.startswith(b"\xef\xbb\xbf"):
    problems.append("no UTF-8 byte order mark")
text = data[3:].decode("utf-8")
windows = "/windows/" in path
lines = text.split("\n")
if windows and any(not line.endswith("\r") for line in lines[:-1]):
    problems.append("a line end that is not CR LF")
for number, line in enumerate(lines, 1):
    line = line.rstrip("\r")
    if len(line) > 79 and " " in line.strip():
        problems.append("line %d has %d characters" % (number, len(line)))
for problem in problems:
    print("FAIL: %s: %s" % (path, problem))
sys.exit(1 if problems else 0)
CHECK
    then
      echo "README.txt: $readme"
    else
      status=1
    fi
  done
  ((status == 0)) && echo "The two builds are byte-identical."
  exit $status
fi

bash scripts/install-deps.sh --all

jobs=${VMR_JOBS:-$(nproc)}
out=build-release
rm -rf "$out" dist
# Static, so that it starts on systems with an older C library than this one.
cmake -S . -B "$out/linux" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DVMR_STATIC=ON >/dev/null
cmake --build "$out/linux" --target vmr-data -j "$jobs"
cmake -S . -B "$out/windows" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" >/dev/null
cmake --build "$out/windows" --target vmr-data -j "$jobs"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$out/linux/CMakeCache.txt")
[[ -n "$version" ]] || { echo "release: no project version in CMakeCache.txt" >&2; exit 1; }
# Every member's time: the last commit's, in UTC (zip stores local time).
epoch=$(git log -1 --format=%ct)
export TZ=UTC

windows="$out/stage/windows"
linux_top="vmr-data-$version"
linux="$out/stage/linux/$linux_top"
mkdir -p "$windows" "$linux" dist
cp "$out/windows/vmr-data.exe" "$windows/vmr-data.exe"
# The guide as plain text, which reads well in Notepad.
python3 scripts/guide_text.py docs/players.md >"$out/README.txt"
sed 's/\r*$/\r/' "$out/README.txt" >"$windows/README.txt"
cp "$out/linux/vmr-data" "$linux/vmr-data"
cp "$out/README.txt" "$linux/README.txt"
chmod 0755 "$windows/vmr-data.exe" "$linux/vmr-data" "$linux"
chmod 0644 "$windows/README.txt" "$linux/README.txt"
find "$out/stage" -exec touch -h -d "@$epoch" {} +

zip_name="vmr-data-$version-windows-x64.zip"
tar_name="vmr-data-$version-linux-x64.tar.gz"
# The zip's members come from an mtree list, which names every attribute
# stored: nothing of the build machine (owner, access times) gets in.
(
  cd "$windows"
  for name in vmr-data.exe README.txt; do
    mode=$([[ $name == *.exe ]] && echo 0755 || echo 0644)
    echo "$name type=file mode=$mode uid=0 gid=0 uname=root gname=root time=$epoch.0 contents=$name"
  done | bsdtar --format zip --options zip:compression=deflate -cf "$root/dist/$zip_name" @-
)
tar --sort=name --format=gnu --mtime="@$epoch" --owner=0 --group=0 --numeric-owner \
  -C "$out/stage/linux" -cf - "$linux_top" | gzip -n -9 >"dist/$tar_name"
(cd dist && sha256sum "$zip_name" "$tar_name" >SHA256SUMS)

echo "dist/ now holds:"
(cd dist && ls -l && cat SHA256SUMS)
