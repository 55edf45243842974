# An orvvpn profile (see orvvpn-profile(5)). Copy it to /etc/orvvpn/office.profile, put the
# password on the first line of /etc/orvvpn/office.password (mode 0600), then
#   systemctl enable --now orvvpn@office
# or, by hand: orvvpn connect --profile /etc/orvvpn/office.profile

# The gateways, tried in this order.
server = vpn1.example.com
server = vpn2.example.com

# CAs to trust besides the system's, relative to this file's folder.
#ca-file = office-ca.pem

user = alice

# Seconds a request to the gateway's pages may take in all, and may go without a byte.
#request-timeout = 60
#silence-timeout = 30

# Handed to the plug-in as written.
configuration <<END
<orv-vpn-conf>
  <port>443</port>
</orv-vpn-conf>
END
