#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Made the known-answer certificates beside this script once, with the GOST
# engine (Debian's libengine-gost-openssl 3.0.1, OpenSSL 3.0): each is
# self-signed by its own freshly made key, whose private half was thrown
# away. The tests take only the subject public key and its encoding.
#
#   2001.cer                GOST R 34.10-2001, CryptoPro A set, digest OID present
#   2012-256-cryptopro.cer  GOST R 34.10-2012 256, CryptoPro B set, digest OID present
#   2012-256-tc26a.cer      GOST R 34.10-2012 256, TC26 set A, digest OID absent
#   2012-512.cer            GOST R 34.10-2012 512, TC26 set A, digest OID present
set -euo pipefail
cd "$(dirname "$0")"
export OPENSSL_CONF=$PWD/engine.cnf
make() {  # <algorithm> <parameter set> <digest> <name>
  openssl req -x509 -newkey "$1" -pkeyopt "paramset:$2" -nodes -keyout /dev/null \
    -subj "/CN=Ordavik test $4" -days 36500 "-$3" -outform DER -out "$4.cer"
}
make gost2001 A md_gost94 2001
make gost2012_256 B md_gost12_256 2012-256-cryptopro
make gost2012_256 TCA md_gost12_256 2012-256-tc26a
make gost2012_512 A md_gost12_512 2012-512
