// Server body: start-up, main loop and shutdown.
int ZTApplication()
{
    return 0;
}
