#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Wrote the DER fixtures beside this script once; the tests of the DER reader
# and of the GOST key forms read the files, never this script. Each fixture
# is small enough to read here, byte by byte; spki-ec-p256.der alone is made
# by OpenSSL (a fresh key each run: the tests look only at its form).
set -euo pipefail
cd "$(dirname "$0")"
der() {  # <file> <hex bytes...>
  local file=$1
  shift
  echo "$*" | xxd -r -p >"$file"
}
repeat() {  # <count> <hex byte>
  printf "$2%.0s" $(seq "$1")
}

# ---- element headers and lengths -------------------------------------------
der octet-short.der 04 03 616263                             # OCTET STRING "abc"
der octet-long-1.der 04 81 80 "$(repeat 128 61)"             # one length byte: 128
der octet-long-2.der 04 82 0100 "$(repeat 256 62)"           # two length bytes: 256
der octet-long-4.der 04 84 00000003 616263                   # four length bytes, not the shortest
der octet-not-shortest.der 04 81 03 616263                   # long form for a short length
der octet-trailing.der 04 01 61 ff                           # one element, a byte after it
der indefinite.der 30 80 040161 0000                         # BER's indefinite length
der length-in-5-bytes.der 04 85 0000000001 61                # more length bytes than 4
der header-cut.der 04 82 01                                  # the length's bytes run out
der one-byte.der 04                                          # a tag and nothing else
der content-cut.der 04 05 6162                               # 5 content bytes promised, 2 there

# ---- constructed elements --------------------------------------------------
der sequence-two.der 30 06 020101 020102                     # SEQUENCE { 1, 2 }
der sequence-empty.der 30 00
der sequence-overrun.der 30 05 020101 0202                   # the second child runs past

# ---- object identifiers (whole OID elements) -------------------------------
der oid-rsa.der 06 09 2a864886f70d010101                     # 1.2.840.113549.1.1.1
der oid-gost-2012-256.der 06 08 2a85030701010101             # 1.2.643.7.1.1.1.1
der oid-top-arc-2.der 06 03 883703                           # 2.999.3
der oid-empty.der 06 00
der oid-leading-zero-group.der 06 03 2a8001                  # an arc written with a 0x80 group
der oid-unterminated.der 06 02 2a86                          # the last arc has no end
der oid-arc-over-64-bits.der 06 0c 2a "$(repeat 10 81)" 01   # an arc of 71 bits

# ---- SubjectPublicKeyInfo --------------------------------------------------
ed=$(repeat 32 11)
der spki-ed25519.der 30 2a 3005 06032b6570 0321 00 "$ed"     # Ed25519: no parameters
der spki-unused-bits.der 30 2a 3005 06032b6570 0321 03 "$ed" # 3 unused bits
der spki-unused-bits-8.der 30 2a 3005 06032b6570 0321 08 "$ed"
der spki-trailing-byte.der 30 2a 3005 06032b6570 0321 00 "$ed" 00
der spki-key-not-bit-string.der 30 2a 3005 06032b6570 0421 00 "$ed"
der spki-three-fields.der 30 2d 3005 06032b6570 0321 00 "$ed" 020101
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 2>/dev/null |
  openssl pkey -pubout -outform DER -out spki-ec-p256.der

# ---- GOST R 34.10-2012 256 keys, short values ------------------------------
# SEQUENCE { SEQUENCE { OID 1.2.643.7.1.1.1.1, SEQUENCE { OID 1.2.643.7.1.2.1.1.1 } },
#            BIT STRING { OCTET STRING aa bb } }
alg=06082a85030701010101
set=06092a8503070102010101
der gost-short-value.der 30 20 3017 "$alg" 300b "$set" 0305 00 0402aabb
der gost-unused-bits.der 30 20 3017 "$alg" 300b "$set" 0305 01 0402aabb
der gost-set-not-in-sequence.der 30 1e 3015 "$alg" "$set" 0305 00 0402aabb
der gost-empty-parameters.der 30 15 300c "$alg" 3000 0305 00 0402aabb
der gost-value-not-octet-string.der 30 20 3017 "$alg" 300b "$set" 0305 00 0202aabb
der gost-value-trailing-byte.der 30 21 3017 "$alg" 300b "$set" 0306 00 0402aabb 00
