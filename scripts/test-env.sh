# Sourced by the test stages. The program under test may reach for addresses outside this machine
# (the update feed of the public server a few seconds after start); the tests must never send
# anything there, so every client that honours the proxy variables is sent to a refused port on
# the loopback, and only the loopback is reached directly. Tests that exercise the proxy rules
# set their own variables.
export HTTPS_PROXY=http://127.0.0.1:9 HTTP_PROXY=http://127.0.0.1:9 ALL_PROXY=http://127.0.0.1:9
export https_proxy=$HTTPS_PROXY http_proxy=$HTTP_PROXY all_proxy=$ALL_PROXY
export NO_PROXY=127.0.0.1,localhost,::1 no_proxy=127.0.0.1,localhost,::1
unset REQUEST_METHOD
