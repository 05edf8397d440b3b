// Process entry of the tunnel client.
int main() { return 0; }
