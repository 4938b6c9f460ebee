/* Linked with one engine layer and the layers below it, every object file
 * included: the link fails when that layer calls into a layer above it. */
int main(void) { return 0; }
