/* Preloaded into a client run directly on Xvfb, this makes XInput 2 look
   absent to it, as it is through the proxy, which does not offer XInput yet
   (and Xvfb cannot be started without it). */
int XIQueryVersion(void *display, int *major, int *minor) {
  (void)display;
  (void)major;
  (void)minor;
  return 1; /* BadRequest: the server has no XInput 2 */
}
