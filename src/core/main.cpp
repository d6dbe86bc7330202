// Replaced by the program entry.
int main() { return 0; }
