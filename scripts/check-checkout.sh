#!/usr/bin/env bash
# Run from the top of the checkout by try.sh and test.sh: a checkout this user
# cannot reach by its full path or write to would end in a puzzling CMake
# error ("source directory does not exist"), so say so plainly instead.
if [ ! -r "$PWD/CMakeLists.txt" ] || { [ ! -w . ] && [ ! -w build ]; }; then
  echo "$(id -un) cannot build in $PWD (it must be readable by that path, and" \
    "writable): clone or copy the source into a directory of your own." >&2
  exit 1
fi
