// korvelant-network-helper: the privileged half of a tunnel session. Until its session code lands it
// does nothing and succeeds.
int main() { return 0; }
