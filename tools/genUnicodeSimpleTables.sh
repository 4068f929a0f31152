#!/usr/bin/env bash
# Rebuilds lib/unicode/unicodeSimpleCaseFolding.cpp and
# lib/unicode/unicodeSimpleWhiteSpace.cpp from the machine's ICU (libicu-dev).
set -euo pipefail
cd "$(dirname "$0")/.."

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
c++ -std=c++17 -O1 -Wall -Wextra -o "$work/gen" tools/genUnicodeSimpleTables.cpp $(pkg-config --cflags --libs icu-uc)
"$work/gen" lib/unicode/unicodeSimpleCaseFolding.cpp lib/unicode/unicodeSimpleWhiteSpace.cpp
