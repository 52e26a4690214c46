#!/usr/bin/env bash
# Installs the layer into a temporary prefix and uses it as an application
# author would: find_package, pkg-config, the installed scanner and examples.
#   consumer-test.sh static <build dir> <consumer source>
#   consumer-test.sh shared <build dir> <consumer source>
#   consumer-test.sh deb <build dir> <consumer source>
set -euo pipefail
mode=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A model for the installed model importer to read.
printf 'v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n' >"$work/tri.obj"

# Checks an installed prefix: only the example bundles, the scanner where
# libraries keep helpers, and every installed header compiling on its own.
check_prefix() {
  local prefix=$1
  local bundles
  bundles=$(cd "$prefix/share/morvanta-platform/vst3" && ls | tr '\n' ' ')
  [[ "$bundles" == "MorvantaGain.vst3 MorvantaSynth.vst3 " ]] || fail "installed bundles: $bundles"
  [[ -x "$prefix/libexec/morvanta/morvanta-vst3-scanner" ]] || fail "no installed scanner"
  [[ -x "$prefix/libexec/morvanta/morvanta-model-importer" ]] || fail "no installed model importer"
  [[ -x "$prefix/libexec/morvanta/morvanta-plugin-host" ]] || fail "no installed plugin host"
  [[ -f "$prefix/lib/pkgconfig/morvanta-platform.pc" ]] || fail "no morvanta-platform.pc"
  local h
  while IFS= read -r h; do
    echo "#include \"${h#"$prefix/include/morvanta/"}\"" |
      g++ -std=c++20 -fsyntax-only -Wall -Wextra -I "$prefix/include/morvanta" -x c++ - ||
      fail "installed header does not compile on its own: $h"
  done < <(find "$prefix/include" -name '*.h')
  if [[ -n "$(find "$prefix/include" -name '*Internal*.h' -o -name 'HostObjects.h')" ]]; then
    fail "private headers installed"
  fi
}

# Builds the consumer with find_package into a folder of its own and runs it
# on the installed examples; prints its output.
run_consumer() {
  local prefix=$1 src=$2 dir=$3
  cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  cmake --build "$dir" >/dev/null
  HOME="$work/home" XDG_DATA_HOME="$work/data" "$dir/consumer" "$prefix/share/morvanta-platform/vst3"
}

case "$mode" in
static)
  build=$2 src=$3
  # As the README installs: the prefix is chosen at install time, so it is not
  # the one this build was configured for.
  prefix="$work/prefix"
  cmake --install "$build" --prefix "$prefix" >/dev/null
  check_prefix "$prefix"
  # Applications built against the package (find_package, then pkg-config as
  # the README shows) find the scanner installed with it and probe through it;
  # so do applications built after the installation moved.
  for where in prefix moved; do
    if [[ $where == moved ]]; then
      mv "$prefix" "$work/moved"
      prefix="$work/moved"
    fi
    scanner="$prefix/libexec/morvanta/morvanta-vst3-scanner"
    out=$(CONSUMER_MODEL="$work/tri.obj" run_consumer "$prefix" "$src" "$work/app-$where")
    echo "$out"
    grep -qx "scanner: $scanner" <<<"$out" || fail "find_package consumer ($where): $out"
    grep -qx "model: 1 triangles" <<<"$out" || fail "model through the installed importer ($where): $out"
    grep -q "^plug-ins: 2, failures: 0, blocklist: 0$" <<<"$out" || fail "probing, find_package ($where): $out"
    PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --exists morvanta-platform || fail "pkg-config"
    requires=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --print-requires morvanta-platform | awk '{print $1}')
    [[ -z "$(sort <<<"$requires" | uniq -d)" ]] || fail "modules listed twice: $(sort <<<"$requires" | uniq -d | tr '\n' ' ')"
    # shellcheck disable=SC2046
    g++ "$src/main.cpp" -o "$work/pc-consumer-$where" \
      $(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs morvanta-platform)
    out=$(HOME="$work/home" XDG_DATA_HOME="$work/data" CONSUMER_MODEL="$work/tri.obj" \
          "$work/pc-consumer-$where" "$prefix/share/morvanta-platform/vst3")
    echo "$out"
    found=$(sed -n 's/^scanner: //p' <<<"$out")
    [[ -n "$found" && "$(readlink -f "$found")" == "$(readlink -f "$scanner")" ]] || fail "pkg-config consumer ($where): $out"
    grep -q "^plug-ins: 2, failures: 0, blocklist: 0$" <<<"$out" || fail "probing, pkg-config ($where): $out"
    grep -qx "model: 1 triangles" <<<"$out" || fail "model through the installed importer, pkg-config ($where): $out"
  done
  ;;
shared)
  build=$2 src=$3
  prefix="$work/prefix"
  # The shared library this build made, installed over a plain installation
  # (the build was configured for the default prefix, installed elsewhere).
  cmake --install "$build" --prefix "$prefix" >/dev/null
  cmake --install "$build" --prefix "$prefix" --component shared >/dev/null
  check_prefix "$prefix"
  lib=$(readlink -f "$prefix/lib/libmorvanta-platform.so")
  # Whole outputs go to grep -q: with pipefail, a writer cut off by an early
  # match would fail the pipeline.
  headers=$(objdump -p "$lib")
  grep -q "SONAME *libmorvanta-platform.so.0$" <<<"$headers" || fail "SONAME"
  exported=$(nm -D --defined-only -C "$lib" | cut -d' ' -f3-)
  grep -q "^Platform::EnumerateVST3Plugins(" <<<"$exported" || fail "API not exported"
  # Nothing but the layer's own namespaces: no interface ids, JSON or
  # standard-library instantiations.
  if grep -vE "^(Platform|Bench|AppPaths|MidiCC14)::" <<<"$exported" | grep -q .; then
    fail "foreign symbols exported: $(grep -vE "^(Platform|Bench|AppPaths|MidiCC14)::" <<<"$exported" | head -3)"
  fi
  # An application in a folder of its own finds the scanner installed with
  # the library: where it was installed, and after the installation moved.
  out=$(CONSUMER_MODEL="$work/tri.obj" run_consumer "$prefix" "$src" "$work/app")
  echo "$out"
  grep -q "libmorvanta-platform.so.0" <<<"$(readelf -d "$work/app/consumer")" || fail "consumer not linked to the shared library"
  grep -qx "scanner: $prefix/libexec/morvanta/morvanta-vst3-scanner" <<<"$out" || fail "installed scanner not found"
  grep -qx "model: 1 triangles" <<<"$out" || fail "installed model importer not found: $out"
  grep -q "^plug-ins: 2, failures: 0, blocklist: 0$" <<<"$out" || fail "probing through the installed scanner"
  mv "$prefix" "$work/moved"
  out=$(LD_LIBRARY_PATH="$work/moved/lib" HOME="$work/home" XDG_DATA_HOME="$work/data" \
        "$work/app/consumer" "$work/moved/share/morvanta-platform/vst3")
  echo "$out"
  grep -qx "scanner: $work/moved/libexec/morvanta/morvanta-vst3-scanner" <<<"$out" || fail "moved scanner not found"
  out=$(LD_LIBRARY_PATH="$work/moved/lib" HOME="$work/home" XDG_DATA_HOME="$work/data" CONSUMER_MODEL="$work/tri.obj" \
        "$work/app/consumer")
  grep -qx "model: 1 triangles" <<<"$out" || fail "moved model importer not found: $out"
  libs=$(PKG_CONFIG_PATH="$work/moved/lib/pkgconfig" pkg-config --libs morvanta-platform)
  grep -q -- "-L$work/moved" <<<"$libs" || fail "relocatable .pc"
  ;;
deb)
  build=$2 src=$3
  # The Debian package of this build, unpacked where an application finds it
  # (apt would put the same files under /usr; the test leaves the machine alone).
  cpack -G DEB -D CPACK_DEBIAN_COMPRESSION_TYPE=none --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" ||
    { tail -n 20 "$work/cpack.log"; fail "cpack"; }
  deb=$(find "$work/pkg" -maxdepth 1 -name 'morvanta-platform_*.deb')
  [[ -f "$deb" ]] || fail "no package made"
  depends=$(dpkg-deb -f "$deb" Depends)
  # Computed, not written by hand: the C library the programs link (from
  # dpkg-shlibdeps) and the development packages the static library needs.
  grep -qE "(^|, )libc6( |,|$)" <<<"$depends" || fail "no computed dependency on the C library: $depends"
  grep -qE -- "-dev( |,|$)" <<<"$depends" || fail "no development packages among the dependencies: $depends"
  dpkg-deb -x "$deb" "$work/root"
  prefix="$work/root/usr"
  check_prefix "$prefix"
  [[ -z "$(find "$prefix/lib" -name 'libmorvanta-platform.so*')" ]] || fail "the package carries the shared library too"
  out=$(CONSUMER_MODEL="$work/tri.obj" run_consumer "$prefix" "$src" "$work/app")
  echo "$out"
  grep -qx "scanner: $prefix/libexec/morvanta/morvanta-vst3-scanner" <<<"$out" || fail "packaged scanner not found: $out"
  grep -qx "model: 1 triangles" <<<"$out" || fail "packaged model importer not found: $out"
  grep -q "^plug-ins: 2, failures: 0, blocklist: 0$" <<<"$out" || fail "probing through the packaged scanner: $out"
  ;;
*) fail "unknown mode $mode" ;;
esac
echo "install test ($mode) passed"
