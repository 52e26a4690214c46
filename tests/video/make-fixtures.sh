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
touch .complete
