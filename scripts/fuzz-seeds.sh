#!/usr/bin/env bash
# Writes the seed corpus of every fuzz target into <folder>/<target>/: small
# inputs of the shapes the unit tests use (scanner lines, blocklists, MIDI
# messages, state layouts, HTTP responses) and tiny media made by ffmpeg.
# Seeds are made at run time so that no binary fixture sits in the tree.
set -euo pipefail
out=${1:?usage: fuzz-seeds.sh <folder>}
ff=(ffmpeg -nostdin -hide_banner -loglevel error -y)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

seed() { # target name, content from stdin
  mkdir -p "$out/$1"
  cat >"$out/$1/$2"
}
# A leading selector byte (format index or mode) before a file's bytes.
with_byte() { # target name byte file
  { printf "\\x$(printf %02x "$3")"; cat "$4"; } | seed "$1" "$2"
}

# ---- Text inputs --------------------------------------------------------
printf 'TWFu' | seed base64 plain
printf 'TWE=' | seed base64 pad1
printf 'TQ==' | seed base64 pad2
printf 'AAAAAAAAAAAAAAAAAAAAAA==' | seed base64 zeros

printf 'vst3\tAlpha EQ\tFixture Audio\tvst3:0102030405060708090A0B0C0D0E0F10\t/p/multi.vst3\t0\nvst3\tBeta Synth\tFixture Audio\tvst3:2122232425262728292A2B2C2D2E2F30\t/p/multi.vst3\t1\n@done\t/p/multi.vst3\n' \
  | seed probe_output batch
printf '@done\t/a.vst3\r\n@done\t\n\tx\t\t\t\t\n' | seed probe_output markers

printf '[\n  "/usr/lib/vst3/Crash.vst3",\n  "/home/u/.vst3/Hang.vst3"\n]' | seed blocklist list
printf '[]' | seed blocklist empty
printf '["a", 1, null, {"k": "v"}, ["b"], "\\u00e9\\ud83c\\udfb5"]' | seed blocklist mixed
printf '{"not": "a list"}' | seed blocklist object

# MIDI: device byte, then [length][ms step][bytes] packets.
printf '\x00\x03\x00\x90\x3c\x64\x03\x0a\x80\x3c\x40' | seed midi_bytes note
printf '\x01\x03\x00\xb0\x07\x40\x03\x01\xb0\x27\x10\x03\x00\xe0\x00\x40' | seed midi_bytes cc14-bend
printf '\x02\x01\x14\xf8\x01\x14\xf8\x01\x14\xf8\x01\x14\xf8' | seed midi_bytes clock
printf '\x00\x07\x00\x90\x3c\x64\x3e\x50\xf8\x40\x05\x00\xf0\x7e\x7f\xf7\x90' | seed midi_bytes running-status
printf '\x03\x03\x00\xd0\x40\x00\x03\x00\xa1\x3c\x20' | seed midi_bytes pressure

# VST3 state: mode 0 + raw layout (8-byte little-endian lengths), mode 1 + text.
printf '\x00\x03\x00\x00\x00\x00\x00\x00\x00abc\x03\x00\x00\x00\x00\x00\x00\x00xyz' | seed vst3_state layout
printf '\x00\x08\x00\x00\x00\x00\x00\x00\x00\x9a\x99\x99\x99\x99\x99\xe9\x3f\x00\x00\x00\x00\x00\x00\x00\x00' | seed vst3_state gain
printf '\x01AAAAAAAAAAAAAAAAAAAAAA==' | seed vst3_state empty-text

# HTTP: mode byte (0 memory, 1 download) + the whole response.
resp_len=$'HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n\r\nhello'
resp_chunked=$'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n'
resp_redirect=$'HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n'
resp_error=$'HTTP/1.0 404 Not Found\r\n\r\nerror page'
resp_gzip=$'HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc'
for m in 0 1; do
  printf '\\x0%s%s' "$m" "$resp_len" | xargs -0 printf | seed http_response "length-$m"
  printf '\\x0%s%s' "$m" "$resp_chunked" | xargs -0 printf | seed http_response "chunked-$m"
  printf '\\x0%s%s' "$m" "$resp_redirect" | xargs -0 printf | seed http_response "redirect-$m"
  printf '\\x0%s%s' "$m" "$resp_error" | xargs -0 printf | seed http_response "error-$m"
  printf '\\x0%s%s' "$m" "$resp_gzip" | xargs -0 printf | seed http_response "gzip-$m"
done

# Models: the selector byte indexes the name endings in fuzz/ModelFuzz.cpp.
printf 'v 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0\nvt 0 0\nvn 0 0 1\nf 1/1/1 2/1/1 3/1/1 4/1/1\nf 1 2 9\n' >"$tmp/m.obj"
printf 'ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\nproperty float z\nelement face 1\nproperty list uchar int vertex_indices\nend_header\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n' >"$tmp/m.ply"
printf 'solid t\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nendloop\nendfacet\nendsolid t\n' >"$tmp/m.stl"
printf 'OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n' >"$tmp/m.off"
with_byte model obj 0 "$tmp/m.obj"
with_byte model ply 1 "$tmp/m.ply"
with_byte model stl 2 "$tmp/m.stl"
with_byte model off 3 "$tmp/m.off"

# Structure: nesting depth and repeated references, the shapes that made
# parsers recurse or expand without bound.
python3 - "$out" <<'PY'
import json, os, sys
out = sys.argv[1]
def seed(target, name, data):
    os.makedirs(os.path.join(out, target), exist_ok=True)
    with open(os.path.join(out, target, name), "wb") as f:
        f.write(data)
depth = 100000
seed("blocklist", "deep-arrays", b"[" * depth + b"]" * depth)
seed("blocklist", "deep-objects", b'{"a":' * depth + b"1" + b"}" * depth)
# glTF (selector 4): a node chain nested deeply, and one buffer view
# referenced by many accessors.
nodes = [{"children": [i + 1]} for i in range(2000)] + [{}]
accessors = [{"bufferView": 0, "componentType": 5126, "count": 3, "type": "VEC3"} for _ in range(2000)]
gltf = {"asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": [0]}], "nodes": nodes,
        "buffers": [{"byteLength": 36, "uri": "data:application/octet-stream;base64," + "AAAA" * 12}],
        "bufferViews": [{"buffer": 0, "byteLength": 36}], "accessors": accessors,
        "meshes": [{"primitives": [{"attributes": {"POSITION": i}} for i in range(2000)]}]}
seed("model", "gltf-deep-repeated", b"\x04" + json.dumps(gltf).encode())
PY

# ---- Media made by ffmpeg -------------------------------------------------
if command -v ffmpeg >/dev/null; then
  src="testsrc=size=8x8:rate=10"
  for f in png:png bmp:bmp tga:targa tiff:tiff gif:gif webp:libwebp; do
    ext=${f%%:*} codec=${f##*:}
    "${ff[@]}" -f lavfi -i "$src" -frames:v 1 -c:v "$codec" "$tmp/i.$ext" 2>/dev/null \
      && cp "$tmp/i.$ext" "$(mkdir -p "$out/image" && echo "$out/image/$ext")" || true
  done
  "${ff[@]}" -f lavfi -i "$src" -frames:v 1 -c:v mjpeg -pix_fmt yuvj420p "$tmp/i.jpg" && cp "$tmp/i.jpg" "$out/image/jpg"
  "${ff[@]}" -f lavfi -i "$src" -frames:v 1 -pix_fmt rgba "$tmp/a.png" && cp "$tmp/a.png" "$out/image/png-alpha"

  msrc="testsrc=size=16x16:rate=10"
  "${ff[@]}" -f lavfi -i "$msrc" -frames:v 3 -c:v libx264 -preset ultrafast -pix_fmt yuv420p "$tmp/v.mp4"
  "${ff[@]}" -f lavfi -i "$msrc" -frames:v 3 -c:v mjpeg "$tmp/v.mov"
  "${ff[@]}" -f lavfi -i "$msrc" -f lavfi -i "sine=duration=0.3:sample_rate=8000" -frames:v 3 -c:v mpeg4 -c:a pcm_s16le "$tmp/v.mkv"
  "${ff[@]}" -f lavfi -i "$msrc" -frames:v 3 -c:v png "$tmp/v.avi"
  "${ff[@]}" -f lavfi -i "$msrc" -frames:v 3 "$tmp/v.gif"
  with_byte movie mp4 0 "$tmp/v.mp4"
  with_byte movie mov 1 "$tmp/v.mov"
  with_byte movie mkv 2 "$tmp/v.mkv"
  with_byte movie avi 3 "$tmp/v.avi"
  with_byte movie gif 5 "$tmp/v.gif"
else
  echo "fuzz-seeds: ffmpeg not found; image and movie targets start from nothing" >&2
fi
