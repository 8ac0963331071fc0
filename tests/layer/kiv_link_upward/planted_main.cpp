// The link check's program for the test tree: it names nothing of the areas.
int main() { return 0; }
