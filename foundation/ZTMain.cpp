// Program entry point of mailserver.
int ZTApplication();

int main()
{
    return ZTApplication();
}
