// Loads PKCS#12 bundles with .NET's X509CertificateLoader and reports what it read, one line per bundle:
//   FILE: loaded key=ALGORITHM/BITS certificates=N subjects=SUBJECT|SUBJECT|...
//   FILE: refused EXCEPTION: MESSAGE
// The first line of PASSWORD_FILE is the password of every bundle. --no-limits loads with the loader's limits
// switched off (Pkcs12LoaderLimits.DangerousNoLimits), as the older X509Certificate2 constructors did; without it,
// under Pkcs12LoaderLimits.Defaults. Exit status 0 when every bundle was read (loaded or refused), 2 on wrong usage.
using System;
using System.Collections.Generic;
using System.IO;
using System.Security.Cryptography;
using System.Security.Cryptography.X509Certificates;

internal static class Program
{
    private static int Main(string[] arguments)
    {
        int first = 0;
        bool noLimits = arguments.Length > 0 && arguments[0] == "--no-limits";
        if (noLimits)
            first = 1;
        if (arguments.Length < first + 2)
        {
            Console.Error.WriteLine("usage: pkcs12_reader [--no-limits] PASSWORD_FILE BUNDLE...");
            return 2;
        }
        string password = FirstLine(File.ReadAllText(arguments[first]));
        Pkcs12LoaderLimits limits = noLimits ? Pkcs12LoaderLimits.DangerousNoLimits : Pkcs12LoaderLimits.Defaults;
        for (int index = first + 1; index < arguments.Length; ++index)
            Console.WriteLine(Path.GetFileName(arguments[index]) + ": " + Describe(arguments[index], password, limits));
        return 0;
    }

    private static string FirstLine(string text)
    {
        int end = text.IndexOfAny(new[] { '\r', '\n' });
        return end < 0 ? text : text.Substring(0, end);
    }

    private static string Describe(string file, string password, Pkcs12LoaderLimits limits)
    {
        byte[] bytes = File.ReadAllBytes(file);
        try
        {
            X509Certificate2Collection certificates = X509CertificateLoader.LoadPkcs12Collection(
                bytes, password, X509KeyStorageFlags.EphemeralKeySet, limits);
            string key = "none";
            string on = "none";
            List<string> subjects = new List<string>();
            foreach (X509Certificate2 certificate in certificates)
            {
                subjects.Add(certificate.Subject);
                if (certificate.HasPrivateKey && key == "none")
                {
                    key = KeyOf(certificate);
                    on = certificate.Subject;
                }
            }
            return "loaded key=" + key + " on=" + on + " certificates=" + certificates.Count + " subjects=" +
                   string.Join("|", subjects);
        }
        catch (CryptographicException failure)
        {
            return "refused " + failure.GetType().Name + ": " + failure.Message.Replace('\n', ' ');
        }
    }

    private static string KeyOf(X509Certificate2 certificate)
    {
        using RSA? rsa = certificate.GetRSAPrivateKey();
        if (rsa != null)
            return "RSA/" + rsa.KeySize;
        using ECDsa? ec = certificate.GetECDsaPrivateKey();
        if (ec != null)
            return "EC/" + ec.KeySize;
        return "other";
    }
}
