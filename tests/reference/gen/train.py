"""Reference values for the training unit, made with PyTorch and NumPy:
the network's layers and parameters in creation order, its outputs for a
fixed input after seeding PyTorch's generator, and pink and brown noise
shaped from fixed spectral weights."""
import numpy as np

SEEDS = (0, 7)
BATCH = 2
LENGTH = 1024
COLOURED_LENGTHS = (16, 1024)


def network_input(batch=BATCH, length=LENGTH):
    """x[b, 0, n] = (((7 n + 13 b) mod 17) - 8) / 8: exact in float32."""
    n = np.arange(length)[None, :]
    b = np.arange(batch)[:, None]
    x = (((n * 7 + b * 13) % 17) - 8) / 8.0
    return x.reshape(batch, 1, length).astype(np.float32)


def spectral_weights(m):
    """g[k] = (((5 k + 3) mod 11) - 5) / 4: exact in binary."""
    k = np.arange(m)
    return (((k * 5 + 3) % 11) - 5) / 4.0


def _network_class(torch):
    nn = torch.nn

    class UNetMTLNet(nn.Module):
        def __init__(self):
            super().__init__()
            self.conv1 = nn.Conv1d(1, 16, 3, stride=1, padding=1)
            self.conv2 = nn.Conv1d(16, 32, 3, stride=2, padding=1)
            self.fc_type = nn.Linear(32 * 512, 3)
            self.fc_slope = nn.Linear(32 * 512, 1)
            self.up = nn.ConvTranspose1d(32, 16, 3, stride=2, padding=1, output_padding=1)
            self.conv3 = nn.Conv1d(16, 1, 3, stride=1, padding=1)
            self.sigmoid = nn.Sigmoid()

        def forward(self, x):
            x1 = torch.relu(self.conv1(x))
            x2 = torch.relu(self.conv2(x1))
            flat = x2.reshape(x2.shape[0], -1)
            x_up = torch.relu(self.up(x2))
            return self.fc_type(flat), self.fc_slope(flat), self.sigmoid(self.conv3(x_up))

    return UNetMTLNet


def _f(t):
    return [float(v) for v in t.detach().double().reshape(-1).tolist()]


def _network():
    import torch
    torch.set_num_threads(1)
    net_class = _network_class(torch)
    net = net_class()
    layers = [{"name": name, "kind": type(m).__name__,
               "parameters": [pname for pname, _ in m.named_parameters()]}
              for name, m in net.named_children()]
    parameters = [{"name": name, "shape": list(p.shape), "count": p.numel()}
                  for name, p in net.named_parameters()]
    seeded = []
    x = torch.from_numpy(network_input())
    for seed in SEEDS:
        torch.manual_seed(seed)
        net = net_class()
        with torch.no_grad():
            type_scores, slope, mask = net(x)
        seeded.append({
            "seed": seed,
            "parameter_sums": [float(p.detach().double().sum()) for p in net.parameters()],
            "type_scores": _f(type_scores),
            "slope": _f(slope),
            "mask": _f(mask),
        })
    return {"torch": torch.__version__, "layers": layers, "parameters": parameters,
            "total": sum(p["count"] for p in parameters), "batch": BATCH, "length": LENGTH,
            "seeded": seeded}


def _coloured():
    cases = []
    for length in COLOURED_LENGTHS:
        f = np.fft.rfftfreq(length)
        g = spectral_weights(f.size)
        for type_id, power in ((1, 1 / (f + 1e-6)), (2, 1 / (f + 1e-6) ** 2)):
            x = np.fft.irfft(np.sqrt(power) * g)
            cases.append({"type_id": type_id, "length": length,
                          "power": [float(v) for v in power],
                          "x": [float(v) for v in x]})
    return cases


def generate():
    return {"train.json": {"network": _network(), "coloured": _coloured()}}
