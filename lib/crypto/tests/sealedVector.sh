#!/bin/sh
# Prints the sealed form of a fixed text with the openssl command line alone:
#   IV || AES-128-CBC(key, IV, text with its padding) || HMAC-SHA-1(key, text)
# The padding of the sealed form (n bytes of value n, a whole block when the
# text fills its blocks) is the command's default padding.  The expected
# bytes in cryptoSealTest.cpp are this script's output.
set -eu
KEY=000102030405060708090a0b0c0d0e0f
IV=f0e1d2c3b4a5968778695a4b3c2d1e0f
for TEXT in "" "alice:host1" "0123456789abcdef" "a disk key for vm.rkdk, kept in vm.ruk"; do
   ct=$(printf '%s' "$TEXT" | openssl enc -aes-128-cbc -K "$KEY" -iv "$IV" | od -An -v -tx1 | tr -d ' \n')
   mac=$(printf '%s' "$TEXT" | openssl dgst -sha1 -mac HMAC -macopt "hexkey:$KEY" -r | cut -d' ' -f1)
   printf '"%s" %s%s%s\n' "$TEXT" "$IV" "$ct" "$mac"
done
