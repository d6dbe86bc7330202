// Replaced by the simulated target's entry.
int main() { return 1; }
