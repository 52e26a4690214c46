#!/usr/bin/env bash
# Generates the small movies the video tests read, into the folder given as
# the only argument. Every picture shows its own index and orientation: the
# top-left quadrant red, top-right green, bottom-left blue, and the
# bottom-right grey at 4 x the frame number.
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"
ff=(ffmpeg -nostdin -hide_banner -loglevel error -y)

pattern() { # size rate
  local quad="if(lt(Y,H/2),if(lt(X,W/2),R,G),if(lt(X,W/2),B,4*N))"
  local r=${quad//R/255}; r=${r//G/0}; r=${r//B/0}
  local g=${quad//R/0}; g=${g//G/255}; g=${g//B/0}
  local b=${quad//R/0}; b=${b//G/0}; b=${b//B/255}
  echo "color=c=black:s=$1:r=$2,geq=r='$r':g='$g':b='$b'"
}

src=$(pattern 64x48 30)
"${ff[@]}" -f lavfi -i "$src" -frames:v 60 -c:v libx264 -preset veryfast -g 10 -pix_fmt yuv420p h264.mp4
"${ff[@]}" -f lavfi -i "$src" -frames:v 60 -c:v libx264 -preset veryfast -g 10 -pix_fmt yuv420p h264.mov
"${ff[@]}" -f lavfi -i "$src" -frames:v 60 -c:v libx265 -preset ultrafast -x265-params log-level=error:keyint=10 \
  -pix_fmt yuv420p -tag:v hvc1 hevc.mp4
"${ff[@]}" -f lavfi -i "$src" -frames:v 60 -c:v prores_aw -pix_fmt yuv422p10le prores.mov
# Lossless RGB at an odd width, so decoded rows carry padding.
"${ff[@]}" -f lavfi -i "$(pattern 66x50 30)" -frames:v 60 -c:v png -pix_fmt rgb24 lossless.mov
# 30 frames at 30 fps, then 30 frames at 15 fps.
"${ff[@]}" -f lavfi -i "$src" -frames:v 60 -vf "setpts='if(lt(N,30),N/30,1+(N-30)/15)/TB'" -fps_mode vfr \
  -c:v libx264 -preset veryfast -g 10 -pix_fmt yuv420p vfr.mp4
"${ff[@]}" -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=1" -c:a aac audio.m4a
# 1 s of video, 2 s of audio.
"${ff[@]}" -t 1 -f lavfi -i "$src" -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=2" \
  -c:v libx264 -preset veryfast -g 10 -pix_fmt yuv420p -c:a aac shortvideo.mp4
# A bare H.264 stream: no container, no durations.
"${ff[@]}" -f lavfi -i "$src" -frames:v 60 -c:v libx264 -preset veryfast -g 10 -pix_fmt yuv420p -f h264 raw.h264
# A video track whose format no decoder knows: the sample description's
# format code is replaced after muxing.
"${ff[@]}" -f lavfi -i "$src" -frames:v 10 -c:v libx264 -preset veryfast -pix_fmt yuv420p undecodable.mov
at=$(LC_ALL=C grep -obUa avc1 undecodable.mov | head -n1 | cut -d: -f1)
printf zzzz | dd of=undecodable.mov bs=1 seek="$at" conv=notrunc status=none
# The same pictures in an MPEG-TS container, where a seek to 0 can land on a
# later key frame.
"${ff[@]}" -i h264.mp4 -c copy -f mpegts h264.ts
# The media data zeroed: the track opens but no picture ever decodes.
"${ff[@]}" -i h264.mp4 -c copy -movflags +faststart zeroed.mp4
at=$(LC_ALL=C grep -obUa mdat zeroed.mp4 | tail -n1 | cut -d: -f1)
size=$(stat -c %s zeroed.mp4)
head -c $((size - at - 4)) /dev/zero | dd of=zeroed.mp4 bs=65536 seek=$((at + 4)) oflag=seek_bytes conv=notrunc status=none
# Two segments of different frame sizes joined: 64x48, then 128x96.
"${ff[@]}" -f lavfi -i "$src" -frames:v 30 -c:v libx264 -preset veryfast -g 10 -pix_fmt yuv420p -f mpegts part1.ts
"${ff[@]}" -f lavfi -i "$(pattern 128x96 30)" -frames:v 30 -c:v libx264 -preset veryfast -g 10 -pix_fmt yuv420p \
  -output_ts_offset 1.066667 -f mpegts part2.ts
cat part1.ts part2.ts > joined.ts
rm part1.ts part2.ts
# Two video tracks: the first small, the second larger and marked default.
"${ff[@]}" -t 1 -f lavfi -i "$src" -t 1 -f lavfi -i "$(pattern 128x96 30)" -map 0:v -map 1:v \
  -c:v libx264 -preset veryfast -g 10 -pix_fmt yuv420p -disposition:v:0 0 -disposition:v:1 default twotrack.mp4
# A playlist named like a movie, pointing at another local file.
printf '#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\n%s/h264.ts\n#EXT-X-ENDLIST\n' "$PWD" > playlist.mp4
printf 'This is a text file, not a movie.\n' > notes.txt
# Found by fuzzing: a Matroska file whose MPEG-4 video track states no picture
# size and never decodes a picture (the crashing input, minimized).
printf '%b' "$(printf %s '\x1a\x45\xdf\xa3\xa3\x42\x86\x81\x01\x42\xf7\x81\x01\x42\xf2\x81\x04\x42\xf3\x81\x08\x42\x82\x88' \
  '\x6d\x61\x74\x72\x6f\x73\x6b\x61\x42\x87\x81\x04\x42\x85\x81\x02\x18\x53\x80\x67\x01\x00\x00\x00' \
  '\x00\x00\x14\xef\x11\x4d\x9b\x74\xc0\xbf\x84\x73\xd9\xab\x78\x4d\xbb\x8b\x53\xab\x84\x15\x49\xa9' \
  '\x66\x53\xac\x81\xa1\x4d\xbb\x8b\x53\xab\x84\x16\x54\xae\x6b\x53\xac\x81\xf1\x4d\xbb\x8c\x53\xab' \
  '\x84\x82\x14\xd3\xec\x01\x00\x00\x01\x00\x00\x00\x00\x00\x53\xea\x04\x00\x00\x00\x00\x00\x00\x00' \
  '\x31\x89\x88\x40\x72\xc0\x00\x00\x00\x00\x00\x16\x54\xae\x6b\x40\xd3\xbf\x84\x68\xe9\x21\xcc\xae' \
  '\x01\x00\x00\x00\x00\x00\x00\x7b\xd7\x81\x01\x73\xc5\x88\xff\xb5\xb3\x70\x56\xed\xd6\xdf\x9c\x81' \
  '\x00\x22\xb5\x9c\x83\x75\x6e\x64\x88\x81\x00\x86\x8f\x56\x5f\x4d\x50\x45\x47\x34\x2f\x49\x53\x4f' \
  '\x2f\x41\x53\x50\x83\x81\x01\x23\xe3\x83\x84\x05\xf5\xe7\xe7\xe7\xe7\xe7\xe7\xe7\xe7\xe7\xc5\x88' \
  '\xff\xb5\xb3\x70\x56\xed\xd6\xdf\x67\xc8\xa0\x45\xa3\x87\x6d\x5f\x73\x31\x36\x6c\x65\x67\xc8\xa2' \
  '\x45\xa3\x88\x44\x55\x52\x41\x54\x49\x4f\x4e\x44\x87\x94\x30\x30\x3a\x30\x30\x3a\x30\x30\x2e\x32' \
  '\x35\x36\x30\x30\x30\x30\x30\x30\x00\x00\x1f\x43\xb6\x75\x52\x1e\xbf\x84\x66\x91\xc4\x90\xe7\x81' \
  '\x00\xa3\x41\x80\x81\x00\x00\x80\x00\x01\x00\xb3\x00\x10\x07\x00\x00\x01\xb6\x0e\xa9\x0b\x43\x07' \
  '\x02\x2a\x2a\x2a\x2a\x2a\x0f\x82\x0d\xce\x09\xf2\x04\x80\xff\xd6\xb3\xa5\x5b\x84\x2f\x1c\x53\x3d' \
  '\x6b\x97\xbf\x84\x70\xd8\x38\x6a\xbb\x8f\xb3\x81\x00\xb7\x8a\xf7\x81\x01\xf1\x82\x02\xaf\xf0\x81' \
  '\x09')" > nosize.mkv
touch .complete
