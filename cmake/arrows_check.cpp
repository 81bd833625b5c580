// Links a room whole against only the rooms it may call; an undefined
// reference here is a call across an arrow the house does not allow.
int main() { return 0; }
