// danaloka: the start-up order, nothing else.
int main() { return 0; }
