# Shell functions for the fixtures that make test certificates with the openssl command; to be
# sourced. Their keys are ECDSA on P-256.
#
# Wine's certificate check refuses an ECDSA signature whose r or s has fewer than the curve's 32
# bytes (a leading zero byte, about one signature in 128), a valid signature that Windows and
# OpenSSL accept. A certificate made for a test under wine would then fail that test now and
# then, so only signatures of full-length integers are kept: ECDSA signs anew each time.

# Whether both integers of the certificate's ECDSA signature have 32 significant bytes.
full_length_signature() {  # certificate
  offset=$(openssl asn1parse -in "$1" |
    awk -F: '/d=1 .*BIT STRING/ { o = $1 } END { gsub(/ /, "", o); print o }')
  [ -n "$offset" ] || return 1
  openssl asn1parse -in "$1" -strparse "$offset" | awk '
    /INTEGER/ { v = $NF; sub(/^:/, "", v); sub(/^(00)+/, "", v); n++; if (length(v) != 64) short = 1 }
    END { exit (n == 2 && !short) ? 0 : 1 }'
}

# Runs the command, which writes the certificate, until the certificate's signature is of
# full-length integers (full_length_signature).
sign_full_length() {  # certificate command...
  certificate=$1
  shift
  tries=0
  while :; do
    "$@" || return 1
    if full_length_signature "$certificate"; then return 0; fi
    tries=$((tries + 1))
    if [ "$tries" -ge 20 ]; then
      echo "no signature of full-length integers for $certificate" >&2
      return 1
    fi
  done
}
