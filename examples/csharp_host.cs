// A C# host: fetches the URLs given, all at once, and awaits them, with the
// binding bindings/csharp/Telvo.cs compiled into the program.
//
//     csharp_host.exe URL...     exits 1 if a transfer failed
//
// With Mono: mcs examples/csharp_host.cs bindings/csharp/Telvo.cs, and
// libtelvo.so on the library path or a dllmap (README, "C#"). In a .NET
// project: add both files, and put telvo.dll beside the program.
using System;
using System.Collections.Generic;
using System.Linq;
using System.Threading;
using System.Threading.Tasks;
using Telvo;

internal static class CSharpHost
{
    private static int Main(string[] urls)
    {
        if (urls.Length == 0)
        {
            Console.Error.WriteLine("usage: csharp_host.exe URL...");
            return 2;
        }
        try
        {
            return Run(urls).GetAwaiter().GetResult();
        }
        catch (TelvoException error)
        {
            Console.Error.WriteLine("telvo: " + error.Message);
            return 1;
        }
    }

    private static async Task<int> Run(string[] urls)
    {
        int failed = 0;
        using (var client = new Client())  // telvo_init_service; telvo_shutdown at the end
        using (var patience = new CancellationTokenSource(TimeSpan.FromSeconds(60)))
        {
            var options = new RequestOptions { Timeout = TimeSpan.FromSeconds(30) };
            var requests = urls.Select(url => client.Submit("GET", url, "Accept: */*", null, options)).ToList();
            foreach (var pair in urls.Zip(requests, (url, request) => new KeyValuePair<string, Request>(url, request)))
            {
                string url = pair.Key;
                using (var request = pair.Value)  // deletes the request at the end of the block
                {
                    Status status;
                    try
                    {
                        // An event-loop host awaits; a frame-loop host reads request.Status each frame.
                        status = await request.WhenDone(TimeSpan.FromMilliseconds(5), patience.Token);
                    }
                    catch (OperationCanceledException)
                    {
                        failed++;
                        Console.WriteLine("rid {0} still pending after 60 s  {1}", request.Rid, url);
                        continue;
                    }
                    if (status == Status.Finished)
                    {
                        Console.WriteLine("rid {0}: code {1}, {2} header lines, {3} body bytes  {4}", request.Rid,
                                          request.Code, request.Headers.Count, request.Body.Length, url);
                        Console.WriteLine("  content type: " + (request.Headers["Content-Type"] ?? "(none)"));
                    }
                    else
                    {
                        failed++;
                        Console.WriteLine("rid {0} failed: {1} (libcurl code {2}): {3}  {4}", request.Rid,
                                          request.ErrorName, request.Code, request.ErrorText, url);
                    }
                }
            }
        }
        return failed > 0 ? 1 : 0;
    }
}
