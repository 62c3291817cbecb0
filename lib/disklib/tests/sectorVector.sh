#!/bin/sh
# Prints, for a few sector numbers, the SHA-1 and the first 16 bytes of one
# encrypted 512-byte sector, made with the openssl command line alone:
#   IV = AES-128-ECB(key, baseIV with bytes 0-7 XORed with the sector
#        number as a 64-bit big-endian number)
#   AES-128-CBC(key, IV, the 512 bytes), no padding
# The plain sector holds byte i = i mod 256.  The expected values in
# diskEncryptTest.cpp are this script's output.
set -eu
export LC_ALL=C
KEY=000102030405060708090a0b0c0d0e0f
BASEIV=f0e1d2c3b4a5968778695a4b3c2d1e0f
plain=$(mktemp)
trap 'rm -f "$plain"' EXIT
awk 'BEGIN { for (i = 0; i < 512; i++) printf "%c", i % 256 }' > "$plain"
for SECTOR in 0 1 72623859790382856; do
   # The XOR in shell arithmetic, byte by byte over the first 8 bytes.
   xored=""
   i=0
   while [ $i -lt 8 ]; do
      b=$(printf '%s' "$BASEIV" | cut -c$((2 * i + 1))-$((2 * i + 2)))
      s=$(( (SECTOR >> (56 - 8 * i)) & 255 ))
      xored="$xored$(printf '%02x' $(( 0x$b ^ s )))"
      i=$((i + 1))
   done
   xored="$xored$(printf '%s' "$BASEIV" | cut -c17-32)"
   iv=$(printf '%s' "$xored" | xxd -r -p | openssl enc -aes-128-ecb -K "$KEY" -nopad |
        od -An -v -tx1 | tr -d ' \n')
   ct=$(openssl enc -aes-128-cbc -K "$KEY" -iv "$iv" -nopad < "$plain" | od -An -v -tx1 |
        tr -d ' \n')
   sha=$(printf '%s' "$ct" | xxd -r -p | openssl dgst -sha1 -r | cut -d' ' -f1)
   printf '%s %s %s\n' "$SECTOR" "$(printf '%s' "$ct" | cut -c1-32)" "$sha"
done
