// Process entry: the application's run function does everything.
int main() { return 0; }
