# SPDX-License-Identifier: Apache-2.0
# Sourced by the tests: a SoftHSM2 token of the test's own in a folder of its
# own ($work), made with SoftHSM2's and OpenSC's tools, as a user makes one:
#   token "autopkgtest", user PIN 1234 (in $work/pin), one EC P-256 key pair
#   labelled "a" with CKA_ID 0A;
#   $work/a.cer and $work/a-renewed.cer: certificates of that pair's key from
#   a CA made here (DER); $work/other.cer: one of a key on no token.
# Sets SOFTHSM2_CONF and ORDAVIK_PKCS11_MODULES (SoftHSM2 alone), and defines
# fail and certificate_count.
set -euo pipefail

fail() { echo "FAIL: $*" >&2; exit 1; }

work=$(mktemp -d "${AUTOPKGTEST_TMP:-${TMPDIR:-/tmp}}/ordavik-token.XXXXXX")
module=/usr/lib/softhsm/libsofthsm2.so
[ -f "$module" ] || fail "SoftHSM2's module is not at $module"
mkdir -p "$work/tokens"
echo "directories.tokendir = $work/tokens" >"$work/softhsm2.conf"
export SOFTHSM2_CONF=$work/softhsm2.conf
export ORDAVIK_PKCS11_MODULES=softhsm2=$module
echo 1234 >"$work/pin"

softhsm2-util --init-token --free --label autopkgtest --so-pin 5678 --pin 1234 >/dev/null
p11() { pkcs11-tool --module "$module" --token-label autopkgtest "$@" 2>/dev/null; }
p11 --login --pin 1234 --keypairgen --key-type EC:prime256v1 --id 0a --label a >/dev/null
p11 --read-object --type pubkey --id 0a -o "$work/a-key.der" >/dev/null
openssl pkey -pubin -inform DER -in "$work/a-key.der" -out "$work/a-key.pem"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
  -subj "/CN=Autopkgtest CA" -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
# Certificate <name> <subject> [<public key PEM>]: issued by the CA for that
# key, or for a fresh one of no token.
certificate() {
  local name=$1 subject=$2 key=${3:-}
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$subject" \
    -keyout "$work/$name.key" -out "$work/$name.csr" 2>/dev/null
  openssl x509 -req -in "$work/$name.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
    -CAcreateserial -days 30 ${key:+-force_pubkey "$key"} -outform DER \
    -out "$work/$name.cer" 2>/dev/null
}
certificate a "autopkgtest a" "$work/a-key.pem"
certificate a-renewed "autopkgtest a, renewed" "$work/a-key.pem"
certificate other "a key on no token"

# The number of certificate objects on the token.
certificate_count() {
  p11 --list-objects --type cert | grep -c '^Certificate Object' || true
}

# Checks that the pair's certificate on the token is the bytes of <file>.
expect_certificate() {
  [ "$(certificate_count)" -eq 1 ] || fail "the token holds $(certificate_count) certificates, not 1"
  p11 --read-object --type cert --id 0a -o "$work/read.der" >/dev/null ||
    fail "no certificate under the pair's CKA_ID 0A"
  cmp -s "$work/read.der" "$1" || fail "the certificate under 0A is not $1"
}

# Checks that the manual page <page> renders without a warning from man.
expect_manual_page() {
  [ -f "$1" ] || fail "no manual page $1"
  local report
  report=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$1" 2>&1 >/dev/null) ||
    fail "man cannot render $1: $report"
  [ -z "$report" ] || fail "man --warnings on $1: $report"
}
