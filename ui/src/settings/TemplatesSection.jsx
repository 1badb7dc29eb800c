import { useState } from 'preact/hooks';
import { Pencil, Plus, RotateCcw, Trash2 } from 'lucide-preact';
import { Button, Card, IconButton, TextArea, TextInput } from '../components/components.jsx';
import { useTemplateController } from '../detail/controllers.js';

// The form of one template; `template` is null for a new one.
export function TemplateEditor({ template, onSave, onCancel }) {
  const [name, setName] = useState(template?.name ?? '');
  const [description, setDescription] = useState(template?.description ?? '');
  const [prompt, setPrompt] = useState(template?.system_prompt ?? '');
  const [saving, setSaving] = useState(false);
  const ready = name.trim() !== '' && prompt.trim() !== '';
  const save = async () => {
    setSaving(true);
    try {
      await onSave(name, description === '' ? null : description, prompt);
    } finally {
      setSaving(false);
    }
  };
  return (
    <div class="template-editor">
      <TextInput label="Name" placeholder="Template name" value={name} onInput={(e) => setName(e.currentTarget.value)} />
      <TextInput
        label="Description"
        placeholder="Optional description"
        value={description}
        onInput={(e) => setDescription(e.currentTarget.value)}
      />
      <TextArea
        label="Prompt"
        rows={6}
        placeholder="Enter the prompt template. Use {transcript} where the transcript should be inserted."
        value={prompt}
        onInput={(e) => setPrompt(e.currentTarget.value)}
      />
      <p class="settings-note">
        Use <code>{'{transcript}'}</code> as a placeholder for the meeting transcript.
      </p>
      <div class="template-editor-actions">
        <Button variant="ghost" size="sm" onClick={onCancel}>
          Cancel
        </Button>
        <Button variant="primary" size="sm" disabled={!ready || saving} onClick={save}>
          Save
        </Button>
      </div>
    </div>
  );
}

export function TemplatesSection() {
  const { templates, createTemplate, updateTemplate, deleteTemplate, resetDefaults } = useTemplateController();
  const [editing, setEditing] = useState(null);
  const [adding, setAdding] = useState(false);

  // A failure is on the console already (the controller writes it); the form stays open.
  const quietly = async (work, after) => {
    try {
      await work();
      after?.();
    } catch {
      // kept as it was
    }
  };

  return (
    <Card class="settings-section settings-templates">
      <div class="settings-heading-row">
        <h2 class="settings-heading">Summary Templates</h2>
        <div class="settings-heading-actions">
          <Button variant="ghost" size="sm" icon={<RotateCcw size={14} />} onClick={() => quietly(resetDefaults)}>
            Reset Defaults
          </Button>
          <Button
            variant="secondary"
            size="sm"
            icon={<Plus size={14} />}
            onClick={() => {
              setAdding(true);
              setEditing(null);
            }}
          >
            Add Template
          </Button>
        </div>
      </div>
      <div class="template-list">
        {adding && (
          <TemplateEditor
            template={null}
            onSave={(name, description, prompt) => quietly(() => createTemplate(name, description, prompt), () => setAdding(false))}
            onCancel={() => setAdding(false)}
          />
        )}
        {templates.map((t) =>
          editing === t.id ? (
            <TemplateEditor
              key={t.id}
              template={t}
              onSave={(name, description, prompt) =>
                quietly(() => updateTemplate(t.id, name, description, prompt), () => setEditing(null))
              }
              onCancel={() => setEditing(null)}
            />
          ) : (
            <div class="template-row" key={t.id} data-slug={t.slug}>
              <div class="template-row-main">
                <div class="template-row-title">
                  <span class="template-name">{t.name}</span>
                  {t.is_default && <span class="template-default">Default</span>}
                </div>
                {t.description && <p class="template-description">{t.description}</p>}
              </div>
              <div class="template-row-actions">
                <IconButton
                  icon={Pencil}
                  size="sm"
                  tooltip="Edit template"
                  onClick={() => {
                    setEditing(t.id);
                    setAdding(false);
                  }}
                />
                {!t.is_default && (
                  <IconButton icon={Trash2} size="sm" tooltip="Delete template" class="template-delete" onClick={() => quietly(() => deleteTemplate(t.id))} />
                )}
              </div>
            </div>
          ),
        )}
      </div>
    </Card>
  );
}
