#!/usr/bin/env bash
# Generates the sound files the audio-file tests read, into the folder given
# as the only argument. Ramps make every sample's value predictable: left
# (channel 0) is n / 1000 and right is -n / 1000 for sample n.
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"
ff=(ffmpeg -nostdin -hide_banner -loglevel error -y)
ramp="aevalsrc=exprs='n/1000|-n/1000':s=48000,atrim=end_sample=1000"

"${ff[@]}" -f lavfi -i "$ramp" -c:a pcm_f32le float.wav
"${ff[@]}" -f lavfi -i "$ramp" -c:a pcm_s16le int16.wav
"${ff[@]}" -f lavfi -i "$ramp" -c:a flac ramp.flac
# Sixteen channels, channel c holding the constant c / 16.
exprs=$(for c in $(seq 0 15); do printf '%s/16|' "$c"; done)
"${ff[@]}" -f lavfi -i "aevalsrc=exprs='${exprs%|}':s=44100,atrim=end_sample=500" -c:a pcm_f32le ch16.wav
# AAC adds priming and padding; the clip is exactly one second.
"${ff[@]}" -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=1" -c:a aac sine.m4a
video="color=c=gray:s=64x48:r=30"
"${ff[@]}" -f lavfi -i "$video" -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=1" -t 1 \
  -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -ac 2 movie.mp4
"${ff[@]}" -f lavfi -i "$video" -t 1 -c:v libx264 -preset veryfast -pix_fmt yuv420p silent.mp4
exprs12=$(for c in $(seq 0 11); do printf '%s/12|' "$c"; done)
"${ff[@]}" -f lavfi -i "$video" -f lavfi -i "aevalsrc=exprs='${exprs12%|}':s=48000:d=0.1" -t 0.1 \
  -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a pcm_f32le ch12.mov
printf 'RIFF\x24\x00\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x02\x00\x80\xbb\x00\x00\x00\xee\x02\x00\x04\x00\x10\x00data\x00\x00\x00\x00' > empty.wav
printf 'This is a text file, not a sound.\n' > junk.wav
touch .complete
